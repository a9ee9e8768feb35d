'use strict';
// The machine's monotonic clock, in microseconds and in milliseconds. Every process of the
// machine reads the same one (so does our nackpeer driver), so stamps taken by the test, the
// far side and the client compare; and it is never stepped, as the wall clock may be in the
// middle of a run (a time sync, a resumed VM), which would end a wait or a paced burst early.
const micros = () => Number(process.hrtime.bigint() / 1000n);
const now = () => micros() / 1000;

module.exports = { micros, now };
