/*
 * Sends one request through a fetcher and hands the body of a 200 answer to a decoder. Request and
 * response are both logged with passwords masked and tagged with a random trace ID that also goes
 * out as a header. A context error takes precedence over transport and body errors, so a cancelled
 * call reports the cancellation.
 */
#include <random>

#include "fetcher/fetcher.h"

namespace streamhop::fetcher {

std::string generateRandomTraceID() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Seeded once per thread, so concurrent callers never share an engine.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Ten picks from 36 characters give 36^10 possible IDs.
  std::uniform_int_distribution<int> pick(0, 35);
  std::string id(10, '0');
  for (auto& c : id) c = kAlphabet[pick(rng)];
  return id;
}

base::Status DoRequestEncoded(const base::ContextPtr& ctxIn, Fetcher& fetcher, const base::log::Logger& logger,
                              const std::string& method, const std::string& url,
                              const std::optional<std::string>& reqBody,
                              const std::function<base::Status(const std::string&)>& decode) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Background();
  const std::string traceId = generateRandomTraceID();
  if (reqBody) {
    logger.Debug("Sending request", {{"url", url}, {"requestBody", RedactBodyForLog(*reqBody)}, {"traceId", traceId}});
  } else {
    logger.Debug("Sending request", {{"url", url}, {"traceId", traceId}});
  }

  auto req = NewRequest(ctx, method, url, reqBody);
  if (!req) return base::FailWrap("failed to create request", req.error());
  if (reqBody) req->Set("Content-Type", "application/json");
  req->Set("X-Orvane-Trace", traceId);

  auto resp = fetcher.Do(std::move(*req));
  if (!resp) {
    // Checked first because a cancelled or expired context also makes the send fail, and the
    // caller should see that cause.
    if (auto e = ctx->Err()) return base::Fail(*e);
    return base::FailWrap("failed to send request", resp.error());
  }
  if (auto e = ctx->Err()) return base::Fail(*e);
  if (resp->bodyError) return base::FailWrap("failed to read response body", *resp->bodyError);

  logger.Debug("Received response", {{"method", method},
                                     {"url", url},
                                     {"status", resp->Status},
                                     {"responseBody", RedactBodyForLog(resp->Body)},
                                     {"traceId", traceId}});

  // Any status other than 200, including 201 or 204, is an error, and its body is not decoded.
  if (resp->StatusCode != 200) return base::Fail(UnexpectedStatusError{resp->StatusCode, resp->Status}.ToError());
  if (decode) {
    // The nesting depth is checked before decode runs, and decode is skipped when that check
    // fails.
    auto st = base::json::CheckDepth(resp->Body);
    if (st) st = decode(resp->Body);
    if (!st) return base::FailWrap("failed to decode response", st.error());
  }
  return base::Ok();
}

}  // namespace streamhop::fetcher
