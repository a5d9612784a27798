import { describe, expect, it } from "vitest";
import { downloadSpaceMargin, spaceRefusal } from "../../src/lib/diskFull";
import { friendlyErrorMessage } from "../../src/lib/errors";
import { failureSentence } from "../../src/transfers/drawerModel";

const MIB = 1024 * 1024;
// The program's refusal of a 12 MiB batch with 40 MiB free, as it writes it.
const REFUSED =
  "disk full: download needs 12582912 bytes plus 67108864 bytes of working space (79691776 bytes in all), but only 41943040 bytes are available";

describe("the texts of a full disk", () => {
  it.each([
    [0, 64 * MIB],
    [1024 ** 3, 64 * MIB], // 1 % of 1 GiB is below the floor
    [10 * 1024 ** 3, Math.floor((10 * 1024 ** 3) / 100)],
    [2 * 1024 ** 4, 5 * 1024 ** 3], // 2 TiB: the ceiling
  ])("keeps working room beside %i bytes as the program does", (bytes, margin) => expect(downloadSpaceMargin(bytes)).toBe(margin));

  it("tells a refused batch what it needs, the working room named, in the page's units", () => {
    expect(spaceRefusal(REFUSED)).toEqual({ needed: 12 * MIB, margin: 64 * MIB, available: 40 * MIB });
    const sentence =
      "Not enough free space for this download: it needs 76.0 MB (12.0 MB of files and 64.0 MB of working room), " +
      "but only 40.0 MB is free on that disk. Free up space or choose another folder.";
    // As the download dialog's toast and as a row would show it.
    expect(friendlyErrorMessage("enqueue_download", REFUSED)).toBe(sentence);
    expect(failureSentence({ state: "failed", error: REFUSED, direction: "download", totalBytes: 0 })).toBe(sentence);
  });

  it.each([
    // A download that filled the disk while writing: its own size gives the room it needs.
    [
      "a download",
      { direction: "download", totalBytes: 12 * MIB },
      "The disk is full. Downloading this file needs 76.0 MB free (12.0 MB plus 64.0 MB of working room): free up space, then retry.",
    ],
    ["an upload", { direction: "upload", totalBytes: 12 * MIB }, "The disk is full. Free up space, then retry."],
    ["a download of unknown size", { direction: "download", totalBytes: 0 }, "The disk is full. Free up space, then retry."],
  ] as const)("says the disk is full on the row of %s", (_, row, sentence) => {
    expect(failureSentence({ state: "failed", error: "disk full: write chunk failed: No space left on device", ...row })).toBe(sentence);
  });

  it("leaves other failures to their own sentences", () => {
    expect(friendlyErrorMessage("", "disk full: write chunk failed: No space left on device")).toBe("The disk is full. Free up space, then retry.");
    expect(spaceRefusal("disk full: download needs 12582912 bytes plus working space, but only 41943040 bytes are available")).toBeNull();
    expect(friendlyErrorMessage("", "io error: read free space for '/x' failed: Permission denied")).toBe(
      "io error: read free space for '/x' failed: Permission denied",
    );
    expect(failureSentence({ state: "failed", error: "Checksum mismatch", direction: "download", totalBytes: MIB })).toBe("Checksum mismatch");
    expect(failureSentence({ state: "completed", error: REFUSED, direction: "download", totalBytes: MIB })).toBeNull();
  });
});
