import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Relative asset paths: the page is served from inside the agent (a custom URI scheme in the window, the
// loopback server otherwise), never from a fixed origin.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
  },
  server: { host: '127.0.0.1', port: 5173 },
  preview: { host: '127.0.0.1', port: 4173 },
});
