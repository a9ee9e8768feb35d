'use strict';
// Packets a peer that holds a connection's SRTP keys sends beside its own stream, as a broken or
// hostile one does. Each payload begins with MARK (ff 46 52 47: no NAL unit and no Opus packet
// the suites send begins so), so a receiver can tell one that got through.
const crypto = require('node:crypto');
const { now } = require('./clock');

const MARK = Buffer.from([0xff, 0x46, 0x52, 0x47]);

// One RTP packet with these header fields, over a werift DTLS transport; mid {id, value} writes
// the MID header extension; sr adds a sender report from the same SSRC.
function sendForged(werift, transport, { ssrc, sequenceNumber, timestamp, payloadType, mid, sr = false }) {
  const header = new werift.RtpHeader({
    ssrc, sequenceNumber, timestamp, payloadType, marker: true, extension: true, extensionProfile: 0xbede,
    extensions: mid ? [{ id: mid.id, payload: Buffer.from(mid.value) }] : [],
  });
  transport.sendRtp(Buffer.concat([MARK, crypto.randomBytes(196)]), header).catch(() => {});
  if (!sr) return;
  const senderInfo = new werift.RtcpSenderInfo({
    ntpTimestamp: BigInt(Date.now()) << 22n, rtpTimestamp: timestamp, packetCount: 1, octetCount: 200,
  });
  transport.sendRtcp([new werift.RtcpSrPacket({ ssrc, senderInfo })]).catch(() => {});
}

// A fresh random SSRC, sequence number and timestamp.
function randomHeader() {
  const r = crypto.randomBytes(10);
  return { ssrc: r.readUInt32BE(0) || 1, sequenceNumber: r.readUInt16BE(4), timestamp: r.readUInt32BE(6) };
}

// Calls send(n) with the n packets due at rate a second, every 10 ms for ms milliseconds;
// resolves with how many it passed on. A late timer catches up 20 ms of packets a call at
// most, so that no batch holds the event loop the sender's honest media runs on.
async function paced(rate, ms, send) {
  const most = Math.max(1, Math.ceil(rate / 50));
  let sent = 0;
  const start = now();
  while (now() < start + ms) {
    const due = Math.min(most, Math.round((rate * (now() - start)) / 1000) - sent);
    if (due > 0) {
      send(due);
      sent += due;
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  return sent;
}

module.exports = { MARK, sendForged, randomHeader, paced };
