'use strict';
// The service's failure lines on standard output, for the refused-send suites.

const FAILURE = 'Failed to write RTP packet to outgoing connection';
// The attribute that says how many failures a bounded line stands for.
const COUNT = /\bcount=(\d+)\b/;

// [{at, text}] -> the Error lines of failed audio writes, each with its count (1 when the line
// carries none: one line per failure).
function failureLines(lines) {
  return lines
    .filter((l) => l.text.includes(` level=ERROR msg="${FAILURE}"`))
    .map((l) => {
      const m = COUNT.exec(l.text);
      return { ...l, count: m ? Number(m[1]) : 1, counted: !!m };
    });
}

// The most timestamps that fall in any window of ms.
function maxInWindow(times, ms) {
  const s = [...times].sort((a, b) => a - b);
  let best = 0;
  for (let i = 0, j = 0; i < s.length; i++) {
    while (s[i] - s[j] >= ms) j++;
    best = Math.max(best, i - j + 1);
  }
  return best;
}

module.exports = { FAILURE, failureLines, maxInWindow };
