import { describe, expect, it } from "vitest";
import { blurredDiscCoverage } from "./ConsoleFrame";

/** The same share summed plainly over a 2 px grid across the 384 px disc. */
function gridCoverage(r: number): number {
  const radius = 192;
  const s2 = 64 * 64;
  let total = 0;
  for (let x = -radius + 1; x < radius; x += 2) {
    for (let y = -radius + 1; y < radius; y += 2) {
      if (x * x + y * y > radius * radius) continue;
      total += Math.exp(-((x - r) ** 2 + y * y) / (2 * s2)) * 4;
    }
  }
  return total / (2 * Math.PI * s2);
}

describe("the console frame's glow", () => {
  it("fades as a 384 px disc blurred by 64 px does", () => {
    // At the centre the share has a closed form: 1 - exp(-R^2 / 2 sigma^2).
    expect(blurredDiscCoverage(0)).toBeCloseTo(1 - Math.exp(-4.5), 3);
    for (const r of [96, 192, 256, 320]) expect(blurredDiscCoverage(r)).toBeCloseTo(gridCoverage(r), 2);
    expect(blurredDiscCoverage(384)).toBeLessThan(0.001);
  });
});
