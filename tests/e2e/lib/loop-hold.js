'use strict';
const { now } = require('./clock');

// When this process's event loop was held up (a timer of `every` ms firing more than `late` ms
// after it was due), as [from, to] ms of the machine's monotonic clock (./clock). A receiver
// stamps a packet when its loop gets to it, so a gap the receiver itself caused shows here and
// can be told from one of the network.
function watchLoop({ every = 5, late = 15, keep = 10000 } = {}) {
  const held = [];
  let last = now();
  const timer = setInterval(() => {
    const t = now();
    if (t - last > every + late) {
      held.push([last + every, t]);
      if (held.length > keep) held.shift();
    }
    last = t;
  }, every);
  timer.unref();
  return { held: (since = 0) => held.filter(([, to]) => to >= since) };
}

module.exports = { watchLoop };
