// How the page is bundled: Preact's JSX through esbuild, output in dist/ with content-tagged names.
// The build runs on a copy of this folder inside the CMake build tree, never here.
import { defineConfig } from "vite";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    target: "es2022",
  },
});
