/*
 * Each sentinel is a function-local static that is built once on first call and returned by
 * reference. Every caller therefore sees the same object, and no file depends on another file's
 * static initialization order.
 */
#include "rtc/rtp/errors.h"

namespace streamhop::rtc::rtp {

using base::Error;

// The language guarantees that function-local statics are initialized thread-safely.
const Error& ErrHeaderTooShort() {
  static const Error e("RTP header size insufficient");
  return e;
}
const Error& ErrBadVersion() {
  static const Error e("RTP version must be 2");
  return e;
}
const Error& ErrBadPadding() {
  static const Error e("invalid RTP padding length");
  return e;
}
const Error& ErrBadExtension() {
  static const Error e("malformed RTP header extension");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e("buffer too small for RTP packet");
  return e;
}
const Error& ErrTooManyCsrc() {
  static const Error e("more than 15 CSRCs");
  return e;
}
const Error& ErrInvalidExtension() {
  static const Error e("invalid RTP header extension id or length");
  return e;
}
const Error& ErrInvalidSize() {
  static const Error e("invalid buffer size");
  return e;
}

}  // namespace streamhop::rtc::rtp
