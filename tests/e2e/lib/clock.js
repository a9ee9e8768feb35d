'use strict';
// Milliseconds on the machine's monotonic clock. Every process of the machine reads the same
// one, so stamps taken by the test, the far side and the client compare; and it is never
// stepped, as the wall clock may be in the middle of a run (a time sync, a resumed VM), which
// would end a wait or a paced burst early.
const now = () => Number(process.hrtime.bigint() / 1000n) / 1000;

module.exports = { now };
