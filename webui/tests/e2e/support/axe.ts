// axe-core over the page as it stands, in the light and the dark theme, with a screenshot of each.
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import type { Session } from "./browser";

const axeSource = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

// The serious and critical violations on the page as it stands, one line each, in both themes.
// The themes differ only in their colours: the dark one is checked again by the rules colours
// decide (those of the light theme's full run that axe files under colour), not by all of them.
export async function scan(s: Session, page: Page, what: string): Promise<string[]> {
  if (!(await page.evaluate(() => "axe" in window))) {
    await page.addScriptTag({ path: axeSource });
    // Colours are read as they end, not halfway through a theme's transition.
    await page.addStyleTag({ content: "*, *::before, *::after { transition: none !important; animation: none !important; }" });
  }
  const found: string[] = [];
  let colourRules: string[] | undefined;
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    const { lines, ran } = await page.evaluate(async (only) => {
      const axe = (window as any).axe;
      const r = await axe.run(document, { resultTypes: ["violations"], ...(only ? { runOnly: { type: "rule", values: only } } : {}) });
      const colour = new Set(axe.getRules(["cat.color"]).map((rule: any) => rule.ruleId));
      const ran = [...r.violations, ...r.passes, ...r.incomplete, ...r.inapplicable].map((x: any) => x.id as string).filter((id) => colour.has(id));
      const lines = (r.violations as any[])
        .filter((v) => v.impact === "serious" || v.impact === "critical")
        .flatMap((v) => v.nodes.map((n: any) => `${v.id} (${v.impact}) at ${n.target.join(" ")}: ${n.failureSummary.split("\n").slice(1, 2).join("").trim()}`));
      return { lines, ran };
    }, colourRules);
    colourRules ??= ran;
    found.push(...lines.map((l: string) => `${what}, ${theme}: ${l}`));
    await s.shot(`a11y-${what.replace(/[^a-z0-9]+/gi, "-").toLowerCase()}-${theme}`);
  }
  return found;
}
