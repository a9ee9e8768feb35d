'use strict';
// The number tokens of a JSON text as written, read without parsing the values: the service
// must write every number in the shortest form that reads back as the same double (1, not
// 1.0; 1e-7, not 1e-07 or 0.0000001; exponent form from 1e21 on), which is exactly
// JavaScript's own number-to-text form.

// Every number token outside strings, in order.
function numberTokens(text) {
  const out = [];
  for (let i = 0; i < text.length;) {
    const c = text[i];
    if (c === '"') {
      for (i++; i < text.length && text[i] !== '"'; i++) if (text[i] === '\\') i++;
      i++;
    } else if (c === '-' || (c >= '0' && c <= '9')) {
      const m = /^-?\d+(\.\d+)?([eE][-+]?\d+)?/.exec(text.slice(i, i + 64));
      if (!m) throw new Error(`bad number at ${i}: ${text.slice(i, i + 20)}`);
      out.push(m[0]);
      i += m[0].length;
    } else {
      i++;
    }
  }
  return out;
}

// Tokens not in that form. Plain integers pass as written (JavaScript cannot hold every 64-bit
// counter exactly).
function badNumberForms(text) {
  return numberTokens(text).filter((t) => !/^-?\d+$/.test(t) && String(Number(t)) !== t);
}

module.exports = { numberTokens, badNumberForms };
