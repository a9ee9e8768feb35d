'use strict';
// werift peers pinned to one path each: media between the client namespace and the far one
// takes the pinned path, and the far peer sees that path's address.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createNetwork, startWeriftPeer } = require('../lib');

test('a werift peer pinned to each path connects across that path only', async (t) => {
  const net = await createNetwork({ paths: ['eth0', 'wlan0'], prefix: 'e2e-wp' });
  t.after(() => net.down());
  const far = net.info.farAddrs[0];
  for (const p of net.info.paths) {
    await t.test(p.name, async (t) => {
      const client = await startWeriftPeer(net.client, {
        config: { iceInterfaceAddresses: { udp4: p.addr }, iceUseIpv6: false },
        send: ['audio'],
      });
      t.after(() => client.close());
      const server = await startWeriftPeer(net.far, {
        config: { iceInterfaceAddresses: { udp4: far }, iceUseIpv6: false },
      });
      t.after(() => server.close());

      const offer = await client.request('offer', { media: [{ kind: 'audio', direction: 'sendonly' }] });
      const hosts = [...offer.sdp.matchAll(/a=candidate:\S+ 1 udp \d+ (\S+) \d+ typ (\w+)/g)].map((m) => `${m[1]} ${m[2]}`);
      assert.deepEqual(hosts, [`${p.addr} host`], 'only the pinned address is offered');
      const answer = await server.request('answer', { sdp: offer.sdp });
      await client.request('setRemote', answer);
      await client.request('startAudio');
      await Promise.all([client.request('waitConnected'), server.request('waitConnected')]);

      let st;
      for (let i = 0; i < 50; i++) {
        st = await server.request('stats');
        if (st.received.some((r) => r.packets >= 25)) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(st.received.some((r) => r.kind === 'audio' && r.packets >= 25), JSON.stringify(st));
      assert.equal(st.remoteAddress.split(':')[0], p.addr, 'far peer sees the path address');
    });
  }
});
