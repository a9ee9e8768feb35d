'use strict';
// When this process's event loop was held up (a timer of `every` ms firing more than `late` ms
// after it was due), as [from, to] wall-clock ms. A receiver stamps a packet when its loop gets
// to it, so a gap the receiver itself caused shows here and can be told from one of the network.
function watchLoop({ every = 5, late = 15, keep = 10000 } = {}) {
  const held = [];
  let last = Date.now();
  const timer = setInterval(() => {
    const now = Date.now();
    if (now - last > every + late) {
      held.push([last + every, now]);
      if (held.length > keep) held.shift();
    }
    last = now;
  }, every);
  timer.unref();
  return { held: (since = 0) => held.filter(([, to]) => to >= since) };
}

module.exports = { watchLoop };
