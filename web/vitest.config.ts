import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // The page tests talk to a stubbed fetch; the origin only has to be fixed.
  define: { __DUZ_ACCOUNT_ORIGIN__: JSON.stringify("http://account.test") },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
