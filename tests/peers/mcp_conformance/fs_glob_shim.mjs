// Preload for Node 20: the conformance suite imports `globSync` from "fs",
// which Node adds only in version 22. Registered with `node --import`, it
// points the suite's imports of "fs" at fs_with_glob.mjs, which re-exports
// the real module with a small `globSync`. On Node 22 and later it does
// nothing.

import fs from 'node:fs';
import { register } from 'node:module';

if (typeof fs.globSync !== 'function') {
  register('./fs_glob_hooks.mjs', import.meta.url);
}
