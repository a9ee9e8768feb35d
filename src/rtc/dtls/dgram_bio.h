// A memory BIO that keeps datagram boundaries (OpenSSL 3.0 has none): each write is one
// outgoing datagram, each read returns one queued incoming datagram.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

struct bio_st;

namespace streamhop::rtc::dtls {

struct DatagramQueues {
  std::deque<std::vector<uint8_t>> incoming;
  std::vector<std::vector<uint8_t>> outgoing;
};

// A new BIO over queues (not owned; must outlive the BIO). nullptr on allocation failure.
bio_st* NewDatagramBio(DatagramQueues* queues);

}  // namespace streamhop::rtc::dtls
