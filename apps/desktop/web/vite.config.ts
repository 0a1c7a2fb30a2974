import { defineConfig } from "vitest/config";

// The built page is embedded into the desktop binary and served from
// app://localhost/, so everything it loads must come out of dist/ itself:
// no CDN, no remote fonts, assets under one flat folder with hashed names.
export default defineConfig({
  base: "/",
  esbuild: {
    jsx: "automatic",
    jsxImportSource: "preact",
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    sourcemap: false,
    target: "es2022",
    // Keep small assets as files too: the shell serves every file the same
    // way, and data: URLs would only make the bundle harder to inspect.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    restoreMocks: true,
  },
});
