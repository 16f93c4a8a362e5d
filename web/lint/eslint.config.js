// ESLint for the page's sources, run from web/ by `npm run lint` (a warning
// fails it too):
//   lint/node_modules/.bin/eslint --config lint/eslint.config.js --max-warnings 0 src
// Recommended rules only, without type information (the page's own
// TypeScript has no compiler API for a typed lint); no layout rules,
// since Prettier owns layout.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig([
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: globals.browser,
    },
  },
]);
