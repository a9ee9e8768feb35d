// Sentinel errors of the RTP codec, found with base::Is.
#pragma once

#include "base/error.h"

namespace streamhop::rtc::rtp {

const base::Error& ErrHeaderTooShort();      // fewer bytes than the header announces
const base::Error& ErrBadVersion();          // version other than 2
const base::Error& ErrBadPadding();          // padding count 0 or beyond the payload
const base::Error& ErrBadExtension();        // extension elements overrun their block
const base::Error& ErrShortBuffer();         // MarshalTo given too little room
const base::Error& ErrTooManyCsrc();         // more than 15 CSRCs
const base::Error& ErrInvalidExtension();    // id or length not allowed in the chosen form
const base::Error& ErrInvalidSize();         // a packet store or receive log of a size it cannot have

}  // namespace streamhop::rtc::rtp
