/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The page talks to the desktop shell through src/shell. Which implementation
// stands behind it is decided here: the injected bridge in every real build,
// the scriptable fake only when Vitest runs the page.
const shellImpl = (mode: string) =>
  fileURLToPath(new URL(mode === 'test' ? './src/shell/fake.ts' : './src/shell/real.ts', import.meta.url));

// The maker's web site: one build setting (LIRRA_MAKER_SITE_URL, passed in by
// the CMake build) shared by the page's site link and the shell's URL opener.
const makerSiteUrl = process.env.LIRRA_MAKER_SITE_URL || 'https://quorvel.invalid';

export default defineConfig(({ mode }) => ({
  plugins: [svelte()],
  define: { __LIRRA_MAKER_SITE_URL__: JSON.stringify(makerSiteUrl) },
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
