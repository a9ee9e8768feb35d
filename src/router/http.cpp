/*
 * Case-insensitive header storage over an ordered vector of name and value pairs, plus the
 * request's path-value lookup and the plain-text error writer that handlers and the multiplexer
 * share.
 */
#include "router/http.h"

#include <algorithm>

namespace streamhop::router {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string name, std::string value) {
  // Removing every case variant first means Set moves the field to the end of the order; setting
  // "content-type" and then "Content-Type" leaves only the latter.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string Request::PathValue(const std::string& name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? "" : it->second;
}

void WriteError(Response& w, std::string_view message, int status) {
  w.header.Del("Content-Length");
  w.header.Set("Content-Type", "text/plain; charset=utf-8");
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.body.clear();
  // Assigned directly, unlike WriteHeader, so an error overrides any status already chosen; other
  // headers, such as the CORS ones, stay.
  w.status = status;
  w.body.append(message);
  w.body.push_back('\n');
}

}  // namespace streamhop::router
