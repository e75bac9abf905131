// Lints of the album page and of the page's tests and benchmark: eslint's recommended rules,
// which find real faults (undefined names, unreachable code, unused values), in the dialect
// each file is written in.
import js from '@eslint/js';
import globals from 'globals';

export default [
  // The map libraries are copied from node_modules by the build, the offline map's data is
  // made from them, and build trees hold generated files.
  { ignores: ['lib/leaflet*.js', 'lib/vl_atlas_*.js', 'build*/**', 'obj/**', 'node_modules/**', 'fuzz/**'] },
  js.configs.recommended,
  // A catch that ignores its error is a choice, not a fault.
  { rules: { 'no-unused-vars': ['error', { caughtErrors: 'none' }] } },
  {
    // The page's scripts share one global, VL, and load Leaflet as L.
    files: ['lib/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser, L: 'readonly' },
    },
  },
  {
    // The place list's worker.
    files: ['lib/*_worker.js'],
    languageOptions: { globals: { ...globals.worker } },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.node },
    },
  },
  {
    // The browser tests hand functions to the page, which run there beside the page's VL.
    files: ['tests/page/**/*.mjs', 'bench/page/**/*.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser, VL: 'readonly' } },
  },
];
