import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

// Shared files the entry preloads: the UI runtime with the bridge, the file shared by the pill
// and the dashboard, and the waveform shared by the pill and the harness. Everything else that
// only the dashboard or the harness imports stays in their own files, so the pill never loads it.
const sharedChunks: { name: string; test: RegExp }[] = [
  {
    name: "jsx-runtime",
    test: /node_modules[\\/](react|react-dom|scheduler)[\\/]|[\\/]web[\\/]src[\\/]lib[\\/](bridge|subscribe|platform[\\/])/,
  },
  {
    name: "updater",
    test: /node_modules[\\/](zod|zustand)[\\/]|[\\/]web[\\/]src[\\/](dashboard[\\/]shared[\\/]|lib[\\/](schema|updater|hotkey)\.|pill[\\/](use-drag-or-click|use-exit-transition|use-window-drag-surface)\.)/,
  },
  {
    name: "Waveform",
    test: /[\\/]web[\\/]src[\\/](components[\\/]Waveform|lib[\\/]audio-telemetry)\./,
  },
];

// The account service's origin, fixed when the pages are built; the build passes the same value
// that the security policy's connect-src holds.
const ACCOUNT_ORIGIN = process.env.DUZ_ACCOUNT_ORIGIN || "https://api.velmora.app";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: { __DUZ_ACCOUNT_ORIGIN__: JSON.stringify(ACCOUNT_ORIGIN) },
  base: "/",
  server: { host: "localhost", port: 43127, strictPort: true },
  build: {
    outDir: "dist",
    target: "es2022",
    sourcemap: false,
    // Fonts and pictures stay files: the policy allows no data: fonts, and the pill must not
    // carry the dashboard's fonts inside its style sheet.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // The shared files import each other (the bridge's schema library sits with the
        // settings schema); modules run in their import order all the same.
        strictExecutionOrder: true,
        // Each group holds only what its test names; its imports go where their own tests say.
        codeSplitting: { includeDependenciesRecursively: false, groups: sharedChunks },
      },
    },
  },
});
