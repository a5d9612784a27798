import { describe, expect, it } from "vitest";

import { downloadOutcomeToasts, downloadRefusals, refusalReason } from "../../src/transfers/downloadOutcome";

// The reason texts as the program answers them.
const exists = (name: string) => ({ fileName: name, error: `invalid input: download destination already exists: /home/u/Clips/${name}` });
const refused = (name: string, error: string) => ({ fileName: name, error });
const inTheWay = (name: string) => ({ fileName: name, error: `invalid input: download destination holds a different file: /home/u/Clips/${name}` });
const unchecked = (name: string) => ({
  fileName: name,
  error: `invalid input: download destination holds a file of the same size that could not be checked: /home/u/Clips/${name}`,
});

describe("download outcome", () => {
  it("groups the program's reasons", () => {
    const cases: [string, ReturnType<typeof refusalReason>][] = [
      ["invalid input: download destination already exists: /home/u/Clips/A001_C001.mov", "present"],
      ["invalid input: download destination holds a different file: /home/u/Clips/A001_C001.mov", "inTheWay"],
      ["invalid input: download destination holds a file of the same size that could not be checked: /home/u/Clips/a.mov", "unchecked"],
      ["invalid input: another transfer already owns '/home/u/Clips/a.mov'", "busy"],
      ["invalid input: download manifest maps more than one file to 'readme.TXT'", "twin"],
      ["invalid input: download manifest path has a name too long for this file system", "long"],
      ["invalid input: download manifest path contains an unsafe segment: ../x", "name"],
      ["invalid input: download manifest path must be relative: /etc/x", "name"],
      ["invalid input: download manifest path names a hidden file or folder: .bashrc", "name"],
      ["invalid input: download destination contains a symbolic link: /home/u/Clips/Linked", "blocked"],
      ["invalid input: download folder path is not a directory: /home/u/Clips/Day 1", "blocked"],
      ["io error: create download folder failed for '/home/u/Clips/Day 1': Permission denied", "other"],
      ["state error: transfer controls lock poisoned", "other"],
    ];
    for (const [error, reason] of cases) expect([error, refusalReason(error)]).toEqual([error, reason]);
  });

  it("says in one line how many files were already there, and sums up the others in its own words", () => {
    const cases: { what: string; queued: number; refusals: ReturnType<typeof refused>[]; toasts: [string, string][] }[] = [
      { what: "nothing left out", queued: 3, refusals: [], toasts: [["Download queued: Day 1 (3 files)", "success"]] },
      {
        what: "a folder again after one file was deleted",
        queued: 1,
        refusals: [exists("A001_C001.mov"), exists("A001_C003.mov")],
        toasts: [
          ["Download queued: 1 of 3 files", "success"],
          ["2 files were already there and were left as they were.", "info"],
        ],
      },
      {
        what: "one already there",
        queued: 2,
        refusals: [exists("A001_C001.mov")],
        toasts: [
          ["Download queued: 2 of 3 files", "success"],
          ["1 file was already there and was left as it was.", "info"],
        ],
      },
      {
        what: "a folder again with nothing missing",
        queued: 0,
        refusals: [exists("a.mov"), exists("b.mov"), exists("c.mov")],
        toasts: [["All 3 files were already there and were left as they were.", "info"]],
      },
      { what: "one file again", queued: 0, refusals: [exists("a.mov")], toasts: [["The file was already there and was left as it was.", "info"]] },
      {
        what: "other reasons beside files already there",
        queued: 1,
        refusals: [
          exists("a.mov"),
          refused("readme.TXT", "invalid input: download manifest maps more than one file to 'readme.TXT'"),
          refused(".bashrc", "invalid input: download manifest path names a hidden file or folder: .bashrc"),
          refused("up.txt", "invalid input: download manifest path contains an unsafe segment: ../up.txt"),
          refused("x.txt", "invalid input: download manifest path must be relative: /x.txt"),
          refused("b.mov", "state error: transfer controls lock poisoned"),
        ],
        toasts: [
          ["Download queued: 1 of 7 files", "success"],
          ["1 file was already there and was left as it was.", "info"],
          [
            "5 files not downloaded: 1 has the same name as another file of the batch, letter case aside (readme.TXT); " +
              "3 have names that cannot be saved on this computer (.bashrc, up.txt and 1 more); 1 could not be queued (b.mov).",
            "error",
          ],
        ],
      },
      {
        what: "files of the same names with other contents in the folder",
        queued: 1,
        refusals: [inTheWay("A001_C001.mov"), inTheWay("A001_C003.mov")],
        toasts: [
          ["Download queued: 1 of 3 files", "success"],
          ["2 files not downloaded: 2 files of the same name with other contents are in the way (A001_C001.mov, A001_C003.mov).", "error"],
        ],
      },
      {
        what: "the room's own file there beside another file in the way, nothing queued",
        queued: 0,
        refusals: [exists("A001_C002.mov"), inTheWay("A001_C003.mov")],
        toasts: [
          ["1 file was already there and was left as it was.", "info"],
          ["1 file not downloaded: 1 file of the same name with other contents is in the way (A001_C003.mov).", "error"],
        ],
      },
      {
        what: "a file of the same name and size that the room lists without a digest",
        queued: 0,
        refusals: [unchecked("A001_C001.mov")],
        toasts: [["1 file not downloaded: 1 file of the same name and size is there; it could not be checked (A001_C001.mov).", "error"]],
      },
      {
        what: "unchecked files beside the room's own and one in the way",
        queued: 1,
        refusals: [exists("a.mov"), unchecked("b.mov"), unchecked("c.mov"), inTheWay("d.mov")],
        toasts: [
          ["Download queued: 1 of 5 files", "success"],
          ["1 file was already there and was left as it was.", "info"],
          [
            "3 files not downloaded: 2 files of the same names and sizes are there; they could not be checked (b.mov, c.mov); " +
              "1 file of the same name with other contents is in the way (d.mov).",
            "error",
          ],
        ],
      },
      {
        what: "every file refused for its name",
        queued: 0,
        refusals: [refused("a.txt", "invalid input: download manifest path has a name too long for this file system")],
        toasts: [["1 file not downloaded: 1 has a name too long for the destination's disk (a.txt).", "error"]],
      },
    ];
    for (const c of cases) {
      const toasts = downloadOutcomeToasts("Day 1 (3 files)", c.queued, c.refusals).map((t) => [t.message, t.variant]);
      expect([c.what, toasts]).toEqual([c.what, c.toasts]);
      // No toast repeats a reason text of the program.
      for (const [message] of toasts) expect(message).not.toMatch(/invalid input|state error|\/home\/u/);
    }
  });

  it("reads the failures of an answer", () => {
    expect(
      downloadRefusals({ jobId: null, transferIds: [], failures: [{ fileName: "a", transferId: null, error: "e" }, {}, { fileName: "b", transferId: "t2", error: "e" }] }),
    ).toEqual([
      { fileName: "a", error: "e", transferId: null },
      { fileName: "", error: "refused", transferId: null },
      { fileName: "b", error: "e", transferId: "t2" },
    ]);
    expect(downloadRefusals({ jobId: "j" })).toEqual([]);
  });
});
