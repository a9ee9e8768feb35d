#include "fetcher/fetcher.h"

#include <mutex>
#include <random>

namespace streamhop::fetcher {

struct AuthenticatedFetcher::Jar {};

AuthenticatedFetcher::AuthenticatedFetcher() : jar_(std::make_unique<Jar>()) {}
AuthenticatedFetcher::~AuthenticatedFetcher() = default;

void AuthenticatedFetcher::Update(const std::string& origin, const std::string& cookie) {
  std::unique_lock lk(mu_);
  origin_ = origin;
  cookie_ = cookie;
}

void AuthenticatedFetcher::UpdateUserAgent(const std::string& userAgent) {
  std::unique_lock lk(mu_);
  userAgent_ = userAgent;
}

base::Result<Response> AuthenticatedFetcher::Do(Request) { return base::Fail("failed to make request to API: not ready"); }

base::Error UnexpectedStatusError::ToError() const { return base::Error::WithPayload(Message(), *this); }

std::shared_ptr<AuthenticatedFetcher> NewAuthenticatedFetcher(std::vector<Option> options) {
  auto f = std::make_shared<AuthenticatedFetcher>();
  for (auto& o : options) o(*f);
  return f;
}

Option WithMaxBodyBytes(size_t n) {
  return [n](AuthenticatedFetcher& f) { f.SetMaxBodyBytes(n); };
}
Option WithCAFile(std::string path) {
  return [path](AuthenticatedFetcher& f) { f.SetCAFile(path); };
}

std::string generateRandomTraceID() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::string id(10, '0');
  for (auto& c : id) c = kAlphabet[pick(rng)];
  return id;
}

base::Status DoRequestEncoded(const base::ContextPtr&, Fetcher&, const base::log::Logger&, const std::string&,
                              const std::string&, const std::optional<std::string>&,
                              const std::function<base::Status(const std::string&)>&) {
  return base::Fail("failed to send request: not ready");
}

}  // namespace streamhop::fetcher
