// What one reload of a room folder costs the page's model, for a folder
// whose listing holds a large subtree: "Footage/Day 1" with a few files of
// its own and 10,000 in "Day 1/small files" below it, as list_manifest
// answers it during a long upload into that folder. Each round takes a
// fresh copy of the answer (a reload parses new objects; the parse is not
// timed), derives the
// browser's model and reads the folder counts every folder row of the
// column view draws, then the file lookup the browser keeps. Prints the
// median and the longest round; figures only, nothing passes or fails on
// time.
//
//   cd ui && npx vitest run --config vitest.bench.config.ts bench/listing.bench.ts
//   LISTING_BENCH_FILES=50000 ...   (another subtree size)
import { loadavg } from "node:os";
import { it } from "vitest";
import { buildBrowserModel, folderFileCount } from "../src/files/fileModel";
import type { RemoteFile } from "../src/lib/types";

const SUBTREE = Number(process.env.LISTING_BENCH_FILES ?? 10_000);
const ROUNDS = 30;
const CURRENT = "Footage/Day 1";

function answer(): { files: RemoteFile[]; folders: string[] } {
  const stamp = new Date(Date.UTC(2024, 0, 2)).toISOString();
  const own = ["A001_C001.mov", "A001_C002.mov", "A001_C003.mov"].map((name, i) => ({
    id: `med-own-${i}`,
    originalName: name,
    displayName: null,
    folderPath: CURRENT,
    displayFolderPath: "Footage / Day 1",
    fileSize: "3145728",
    updatedAt: stamp,
  }));
  const small = Array.from({ length: SUBTREE }, (_, i) => ({
    id: `med-small-${i}`,
    originalName: `file-${String(i).padStart(5, "0")}.bin`,
    displayName: null,
    folderPath: `${CURRENT}/small files`,
    displayFolderPath: "Footage / Day 1 / small files",
    fileSize: "1024",
    updatedAt: stamp,
  }));
  return { files: [...own, ...small], folders: [CURRENT, `${CURRENT}/small files`] };
}

function round(text: string): number {
  const listing = JSON.parse(text) as { files: RemoteFile[]; folders: string[] };
  const start = performance.now();
  const model = buildBrowserModel({
    files: listing.files,
    currentFolder: CURRENT,
    knownFolders: ["Docs", "Footage", "Footage/Day 2", "Stills", ...listing.folders],
    virtualFolders: [],
    searchQuery: "",
    sortField: "name",
    sortDirection: "asc",
  });
  for (const pane of model.columnPanes) for (const folder of pane.folders) folderFileCount(listing.files, CURRENT, false, folder);
  new Map(listing.files.map((f) => [f.id, f]));
  return performance.now() - start;
}

it(`one reload of a folder listing ${SUBTREE.toLocaleString("en")} files below it`, () => {
  const text = JSON.stringify(answer());
  for (let i = 0; i < 5; i++) round(text);
  const ms = Array.from({ length: ROUNDS }, () => round(text)).sort((a, b) => a - b);
  const median = ms[Math.floor(ms.length / 2)]!;
  const longest = ms[ms.length - 1]!;
  const load = loadavg()[0]!.toFixed(1);
  console.log(
    `listing reload, ${SUBTREE} files in the subtree: model + folder counts median ${median.toFixed(1)} ms, longest ${longest.toFixed(1)} ms over ${ROUNDS} rounds; load ${load}`,
  );
  console.log(`BENCH listing_reload files=${SUBTREE} median_ms=${median.toFixed(2)} longest_ms=${longest.toFixed(2)} load=${load}`);
});
