// Module resolution hooks behind fs_glob_shim.mjs: "fs" and "node:fs"
// resolve to fs_with_glob.mjs, except for that module's own import of the
// real one.

const replacement = new URL('./fs_with_glob.mjs', import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  if ((specifier === 'fs' || specifier === 'node:fs') && context.parentURL !== replacement) {
    return { url: replacement, shortCircuit: true };
  }
  return nextResolve(specifier, context);
}
