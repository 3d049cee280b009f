import { defineConfig } from 'vitest/config';

// Unit tests of the page code that runs without a browser; the browser suite has its own runner.
export default defineConfig({
  test: {
    include: ['tests/**/*.test.ts'],
    exclude: ['tests/browser/**'],
    environment: 'node',
  },
});
