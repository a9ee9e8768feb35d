// A memory BIO that keeps datagram boundaries (OpenSSL 3.0 has none): each read returns one
// queued incoming datagram, each write is one outgoing datagram unless writes are packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

struct bio_st;

namespace streamhop::rtc::dtls {

struct DatagramQueues {
  std::deque<std::vector<uint8_t>> incoming;
  std::vector<std::vector<uint8_t>> outgoing;
  // While set, writes share datagrams up to mtu; otherwise each write is a datagram.
  bool pack = false;
  size_t mtu = 0;
  // The record number the next plaintext record read from the peer is given.
  uint64_t next_plaintext_seq = 0;
};

// A new BIO over queues (not owned; must outlive the BIO). nullptr on allocation failure.
bio_st* NewDatagramBio(DatagramQueues* queues);

// Whether datagram carries a handshake or ChangeCipherSpec record, by the record headers.
bool CarriesHandshake(std::span<const uint8_t> datagram);

// Rewrites the record numbers of the epoch-0 records in datagram to next, next + 1, ...;
// stops at a record that runs past the end. Returns the number after the last one given.
uint64_t RenumberPlaintextRecords(std::span<uint8_t> datagram, uint64_t next);

}  // namespace streamhop::rtc::dtls
