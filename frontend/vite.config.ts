/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The service serves index.html for /pdf, /admin and the console paths, and
// the built files under /assets/: every URL in the page must be absolute.
export default defineConfig({
  base: '/',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    target: 'es2020',
    sourcemap: false,
    // The console's editor is large; it is its own chunk and only /admin loads it.
    chunkSizeWarningLimit: 700,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});
