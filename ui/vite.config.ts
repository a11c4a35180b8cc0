import { defineConfig } from "vitest/config";
import vue from "@vitejs/plugin-vue";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath, URL } from "node:url";

// The page is served by the desktop shell from the embedded build output; during development
// the shell loads it from this server instead.
export default defineConfig({
  plugins: [vue(), tailwindcss()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  clearScreen: false,
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  // The page is shown only by WebKit (WebKitGTK here, WKWebView on macOS), which renders
  // oklch() and the rest of the theme as written: the stylesheet is not lowered for older engines.
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", cssTarget: "safari17", reportCompressedSize: false },
  // The suite shares the machine with the native suites under CI: a slow start must not read as a failure.
  test: { environment: "happy-dom", testTimeout: 30000, hookTimeout: 30000 },
});
