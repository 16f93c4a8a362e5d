import { defineConfig } from "vitest/config";
import { createServer, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { withFirstScreen } from "./src/pageMarkup.ts";

// The program embeds exactly the page, one script module and the two SVGs,
// so the compiled stylesheet goes into the page as a <style> block instead of
// a separate file.
function inlineStylesheet(): Plugin {
  return {
    name: "tolvaske-inline-stylesheet",
    apply: "build",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return html;
        let page = html;
        for (const [fileName, file] of Object.entries(bundle)) {
          if (file.type !== "asset" || !fileName.endsWith(".css")) continue;
          const css = String(file.source);
          if (css.includes("</style")) throw new Error(`${fileName} cannot be inlined`);
          const link = new RegExp(`<link[^>]*href="[^"]*${fileName.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}"[^>]*>`);
          if (!link.test(page)) throw new Error(`no link to ${fileName} in the page`);
          page = page.replace(link, () => `<style>${css}</style>`);
          delete bundle[fileName];
        }
        return page;
      },
    },
  };
}

// One script module: split in two (the login and setup screens, then the
// signed-in shell), the login card came up no sooner in the start-up
// benchmark. A build that splits it fails here.
function oneScriptModule(): Plugin {
  return {
    name: "tolvaske-one-script-module",
    apply: "build",
    generateBundle(_, bundle) {
      const modules = Object.values(bundle).filter((file) => file.type === "chunk");
      if (modules.length !== 1)
        this.error(`the page has one script module, not ${modules.map((m) => m.fileName).join(", ")}`);
    },
  };
}

// The login card is written into the page (src/firstScreen.tsx): it is painted
// as soon as the page arrives, not once the page's script has been fetched and
// run. The card is rendered here, at build time, by a server-side load of its
// module.
function firstScreen(): Plugin {
  return {
    name: "tolvaske-first-screen",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      async handler(html) {
        const server = await createServer({
          configFile: false,
          plugins: [react()],
          logLevel: "error",
          appType: "custom",
          server: { middlewareMode: true, hmr: false, ws: false },
          optimizeDeps: { noDiscovery: true, include: [] },
        });
        try {
          const { firstScreenMarkup } = (await server.ssrLoadModule("/src/firstScreen.tsx")) as {
            firstScreenMarkup: () => string;
          };
          return withFirstScreen(html, firstScreenMarkup());
        } finally {
          await server.close();
        }
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), inlineStylesheet(), oneScriptModule(), firstScreen()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    setupFiles: ["src/test/setup.ts"],
    // Local dates in tests are India's (+05:30, no daylight saving), whatever the machine's zone.
    env: { TZ: "Asia/Kolkata" },
    include: ["src/**/*.test.{ts,tsx}"],
    // Generous bounds: a loaded two-core machine runs a view test many times slower than a quiet one.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
