import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One script, one style sheet, fonts and the persona picture as files under /assets/:
// the desktop shell serves them from app://keldane/ under a strict content security policy,
// so nothing is inlined as a data URL and nothing is split into extra chunks.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    target: "es2022",
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? "";
          if (name.endsWith(".css")) return "assets/index-[hash][extname]";
          return "assets/[name]-[hash][extname]";
        },
        codeSplitting: false,
      },
    },
  },
});
