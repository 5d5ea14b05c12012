/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The page talks to the desktop shell through src/shell. Which implementation
// stands behind it is decided here: the injected bridge in every real build,
// the scriptable fake only when Vitest runs the page.
const shellImpl = (mode: string) =>
  fileURLToPath(new URL(mode === 'test' ? './src/shell/fake.ts' : './src/shell/real.ts', import.meta.url));

export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  resolve: {
    alias: { '$shell-impl': shellImpl(mode) },
    // Vitest runs the page's components as the browser does, not as server renders.
    ...(mode === 'test' ? { conditions: ['browser'] } : {}),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The shell's policy forbids inline scripts: keep every script in its own file.
    modulePreload: false,
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
  },
}));
