#include "rtc/ice/checklist.h"

#include <gtest/gtest.h>

#include "rtc/stun/attributes.h"

using namespace streamhop;
using namespace streamhop::rtc;
using namespace std::chrono_literals;
using ice::Actions;
using ice::Checklist;
using ice::ConnectionState;
using ice::Role;

namespace {

constexpr const char* kLocalUfrag = "lufr";
constexpr const char* kLocalPwd = "local-password-0123456789";
constexpr const char* kRemoteUfrag = "rufr";
constexpr const char* kRemotePwd = "remote-password-0123456789";

net::Addr A(const char* ip, uint16_t port) { return *net::Addr::Parse(ip, port); }

Checklist::Local Host(size_t base, const char* ip, uint16_t port, uint32_t pref = 65535) {
  Checklist::Local l;
  l.base = base;
  l.addr = A(ip, port);
  l.id = "L" + std::to_string(base) + ":" + std::to_string(port);
  l.cand.type = sdp::CandidateType::kHost;
  l.cand.address = ip;
  l.cand.port = port;
  l.cand.priority = ice::CandidatePriority(sdp::CandidateType::kHost, pref, 1);
  return l;
}

sdp::Candidate Cand(const char* ip, uint16_t port, uint32_t prio, sdp::CandidateType t = sdp::CandidateType::kHost) {
  sdp::Candidate c;
  c.address = ip;
  c.port = port;
  c.priority = prio;
  c.type = t;
  c.component = 1;
  c.transport = "udp";
  return c;
}

stun::Message Decode(const ice::Datagram& d) { return *stun::Message::Decode(d.bytes); }

bool IsCheck(const ice::Datagram& d) { return Decode(d).Type() == stun::kBindingRequest; }

// What a peer sends us: a check for our credentials.
struct Req {
  std::string user = std::string(kLocalUfrag) + ":" + kRemoteUfrag;
  std::string pwd = kLocalPwd;
  std::optional<bool> controlling;  // ICE-CONTROLLING when true, ICE-CONTROLLED when false
  uint64_t tie = 0;
  bool use_candidate = false;
  std::optional<uint32_t> priority;

  Req& User(std::string u) { return user = std::move(u), *this; }
  Req& Pwd(std::string p) { return pwd = std::move(p), *this; }
  Req& Role(bool is_controlling, uint64_t t) { return controlling = is_controlling, tie = t, *this; }
  Req& Nominate() { return use_candidate = true, *this; }
  Req& Prio(uint32_t p) { return priority = p, *this; }
};

stun::Message Request(const Req& r) {
  std::vector<stun::Setter> s;
  s.emplace_back(stun::kBindingRequest);
  s.emplace_back(stun::Username{r.user});
  if (r.priority) s.emplace_back(stun::Priority{*r.priority});
  if (r.controlling) {
    if (*r.controlling) s.emplace_back(stun::IceControlling{r.tie});
    else s.emplace_back(stun::IceControlled{r.tie});
  }
  if (r.use_candidate) s.emplace_back(stun::UseCandidate{});
  s.emplace_back(stun::MessageIntegrity::ShortTerm(r.pwd));
  s.emplace_back(stun::Fingerprint{});
  return *stun::Build(std::span<const stun::Setter>(s));
}

// The peer's answer to one of our checks.
stun::Message Answer(const ice::Datagram& check, std::optional<int> error = std::nullopt,
                     const char* pwd = kRemotePwd) {
  auto req = Decode(check);
  if (error)
    return *stun::Build({stun::kBindingError, stun::WithTransactionId(req.Transaction()), stun::ErrorCode{*error, "x"},
                         stun::MessageIntegrity::ShortTerm(pwd), stun::Fingerprint{}});
  return *stun::Build({stun::kBindingSuccess, stun::WithTransactionId(req.Transaction()),
                       stun::XorMappedAddress{A("192.0.2.1", 1)}, stun::MessageIntegrity::ShortTerm(pwd),
                       stun::Fingerprint{}});
}

// A check list on a clock of its own; every action it asks for is kept in order.
struct Rig {
  ice::ChecklistOptions opt;
  std::unique_ptr<Checklist> cl;
  ice::TimePoint t0 = ice::TimePoint{} + 1000h;
  ice::TimePoint now = t0;
  std::vector<ice::Datagram> sends;
  std::vector<ConnectionState> states;

  explicit Rig(Role role, uint64_t tie = 100, const std::function<void(ice::ChecklistOptions&)>& tune = nullptr) {
    opt.role = role;
    opt.local_ufrag = kLocalUfrag;
    opt.local_pwd = kLocalPwd;
    opt.tie_breaker = tie;
    if (tune) tune(opt);
    cl = std::make_unique<Checklist>(opt);
    cl->SetRemoteCredentials(kRemoteUfrag, kRemotePwd);
  }
  void Take(Actions& a) {
    for (auto& d : a.sends) sends.push_back(std::move(d));
    for (auto s : a.states) states.push_back(s);
  }
  std::vector<ice::Datagram> Drain() { return std::exchange(sends, {}); }
  void At(std::chrono::milliseconds ms) { now = t0 + ms; }
  void Start() {
    Actions a;
    cl->Start(now, a);
    Take(a);
  }
  void Tick() {
    Actions a;
    cl->Tick(now, a);
    Take(a);
  }
  void Request(size_t base, const net::Addr& from, const Req& r) {
    Actions a;
    cl->HandleRequest(base, from, ::Request(r), now, a);
    Take(a);
  }
  bool Respond(const ice::Datagram& check, std::optional<int> error = std::nullopt, const char* pwd = kRemotePwd) {
    Actions a;
    bool ours = cl->HandleResponse(check.base, check.to, Answer(check, error, pwd), now, a);
    Take(a);
    return ours;
  }
  // One local, one remote, checked, answered and (controlling) nominated: connected at now.
  void Connect() {
    cl->AddLocal(Host(0, "10.0.0.1", 1000));
    ASSERT_TRUE(cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
    Start();
    Tick();
    auto first = Drain();
    ASSERT_EQ(first.size(), 1u);
    Respond(first[0]);
    if (cl->GetRole() == Role::kControlling) {
      Tick();
      auto nom = Drain();
      ASSERT_EQ(nom.size(), 1u);
      ASSERT_TRUE(Decode(nom[0]).Contains(stun::attr::kUseCandidate));
      Respond(nom[0]);
    } else {
      Request(0, A("10.0.0.2", 2000), Req().Role(true, 1).Nominate());
      Drain();
    }
    ASSERT_EQ(cl->State(), ConnectionState::kConnected);
  }
};

}  // namespace

TEST(IcePairPriority, FollowsTheFormula) {
  struct Case {
    uint32_t g, d;
    uint64_t want;
  } cases[] = {
      {2, 1, (1ull << 32) + 4 + 1},
      {1, 2, (1ull << 32) + 4},
      {7, 7, (7ull << 32) + 14},
      {0xFFFFFFFF, 0, 2ull * 0xFFFFFFFF + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ice::PairPriority(c.g, c.d), c.want) << c.g << "," << c.d;
}

// Which pairs form, and the order their first checks go out in (one per tick).
TEST(IceChecklist, PairsAndOrdersChecks) {
  const uint32_t hi = ice::CandidatePriority(sdp::CandidateType::kHost, 65535, 1);
  const uint32_t lo = ice::CandidatePriority(sdp::CandidateType::kSrflx, 65535, 1);
  struct Remote {
    const char* ip;
    uint16_t port;
    uint32_t prio;
  };
  struct Case {
    const char* name;
    std::vector<Checklist::Local> locals;
    std::vector<Remote> remotes;
    std::vector<std::pair<size_t, uint16_t>> order;  // base and remote port of each check
  } cases[] = {
      {"by priority", {Host(0, "10.0.0.1", 1000)}, {{"10.0.0.2", 1, lo}, {"10.0.0.2", 2, hi}}, {{0, 2}, {0, 1}}},
      {"families apart", {Host(0, "10.0.0.1", 1000)}, {{"fd00::2", 1, hi}, {"10.0.0.2", 2, lo}}, {{0, 2}}},
      {"duplicate address kept once",
       {Host(0, "10.0.0.1", 1000)},
       {{"10.0.0.2", 1, lo}, {"10.0.0.2", 1, hi}},
       {{0, 1}}},
      {"every base with every remote",
       {Host(0, "10.0.0.1", 1000, 65535), Host(1, "10.1.0.1", 1001, 65534)},
       {{"10.0.0.2", 1, hi}, {"10.0.0.2", 2, lo}},
       {{0, 1}, {1, 1}, {0, 2}, {1, 2}}},
      {"server-reflexive shares its base",
       {Host(0, "10.0.0.1", 1000),
        [] {
          auto l = Host(0, "192.0.2.9", 4000);
          l.cand.type = sdp::CandidateType::kSrflx;
          return l;
        }()},
       {{"10.0.0.2", 1, hi}},
       {{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Role role : {Role::kControlling, Role::kControlled}) {
      Rig r(role);
      for (const auto& l : c.locals) r.cl->AddLocal(l);
      for (const auto& rc : c.remotes) (void)r.cl->AddRemote(Cand(rc.ip, rc.port, rc.prio), A(rc.ip, rc.port));
      EXPECT_EQ(r.cl->Pairs().size(), c.order.size());
      r.Tick();
      EXPECT_TRUE(r.Drain().empty()) << "no checks before Start";
      r.Start();
      std::vector<std::pair<size_t, uint16_t>> got;
      for (int i = 0; i < 10; i++) {
        r.At(std::chrono::milliseconds(i));
        r.Tick();
        for (auto& d : r.Drain()) got.emplace_back(d.base, d.to.Port());
      }
      EXPECT_EQ(got, c.order);
    }
  }
  // Remote candidates beyond the limit are refused, with one warning.
  std::vector<std::string> warnings;
  Rig r(Role::kControlling, 1, [&](ice::ChecklistOptions& o) {
    o.max_remote_candidates = 2;
    o.warn = [&](const std::string& m) { warnings.push_back(m); };
  });
  for (uint16_t p = 1; p <= 5; p++) EXPECT_EQ(r.cl->AddRemote(Cand("10.0.0.2", p, hi), A("10.0.0.2", p)), p <= 2);
  r.Request(0, A("10.0.0.3", 9), {});
  EXPECT_EQ(r.cl->Remotes().size(), 2u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("limit of 2"), std::string::npos);
}

// A peer's check is answered and triggers our check of that pair ahead of the others; one
// from an unknown address teaches a peer-reflexive candidate. Checks not for us are dropped.
TEST(IceChecklist, AnswersRequestsAndTriggersChecks) {
  Rig r(Role::kControlled);
  r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  const uint32_t hi = ice::CandidatePriority(sdp::CandidateType::kHost, 65535, 1);
  ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 1, hi), A("10.0.0.2", 1)));
  ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2, hi - 10), A("10.0.0.2", 2)));

  // Not ours: nothing is sent and nothing is learnt.
  struct Bad {
    const char* name;
    Req req;
  } bad[] = {
      {"other ufrag", Req().User("someone:rufr")},
      {"wrong password", Req().Pwd("not-the-password-at-all")},
      {"no username", Req().User("")},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    Actions a;
    auto m =
        b.req.user.empty()
            ? *stun::Build({stun::kBindingRequest, stun::MessageIntegrity::ShortTerm(kLocalPwd), stun::Fingerprint{}})
            : Request(b.req);
    r.cl->HandleRequest(0, A("10.0.0.7", 7), m, r.now, a);
    EXPECT_TRUE(a.sends.empty());
    EXPECT_TRUE(a.states.empty());
    EXPECT_EQ(r.cl->Remotes().size(), 2u);
  }
  EXPECT_EQ(r.cl->State(), ConnectionState::kNew);

  // A check on the lower pair: answered with the address it came from, and it is checked first.
  r.Request(0, A("10.0.0.2", 2), Req().Role(true, 1));
  auto sent = r.Drain();
  ASSERT_EQ(sent.size(), 1u);
  auto resp = Decode(sent[0]);
  EXPECT_EQ(resp.Type(), stun::kBindingSuccess);
  EXPECT_TRUE(stun::MessageIntegrity::ShortTerm(kLocalPwd).Check(resp));
  EXPECT_EQ(stun::XorMappedAddress::GetFrom(resp)->address, A("10.0.0.2", 2));
  EXPECT_EQ(sent[0].to, A("10.0.0.2", 2));
  // The peer started first: so do we.
  EXPECT_EQ(r.states, std::vector<ConnectionState>{ConnectionState::kChecking});
  r.Tick();
  sent = r.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to.Port(), 2) << "triggered ahead of the higher pair";
  auto check = Decode(sent[0]);
  EXPECT_EQ(stun::Username::GetFrom(check)->value, std::string(kRemoteUfrag) + ":" + kLocalUfrag);
  EXPECT_TRUE(stun::MessageIntegrity::ShortTerm(kRemotePwd).Check(check));
  EXPECT_TRUE(stun::IceControlled::GetFrom(check).has_value());

  // From an unknown address: a peer-reflexive remote with the request's priority.
  r.Request(0, A("10.0.0.9", 9), Req().Role(true, 1).Prio(12345));
  ASSERT_EQ(r.Drain().size(), 1u);
  ASSERT_EQ(r.cl->Remotes().size(), 3u);
  EXPECT_EQ(r.cl->Remotes()[2].cand.type, sdp::CandidateType::kPrflx);
  EXPECT_EQ(r.cl->Remotes()[2].cand.priority, 12345u);
  r.Tick();
  sent = r.Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, A("10.0.0.9", 9));
}

// An unanswered check is sent again after 250 ms, doubling up to 1.6 s, seven sends in all;
// then its pair fails. Answers that do not match are ignored.
TEST(IceChecklist, RetransmitsThenFailsTheCheck) {
  Rig r(Role::kControlled);
  r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
  r.Start();
  std::vector<int64_t> at;
  std::optional<stun::TransactionId> txn;
  ice::Datagram first;
  // Until just before the failed pair's first recheck.
  for (int ms = 0; ms <= 8600; ms += 10) {
    r.At(std::chrono::milliseconds(ms));
    r.Tick();
    for (auto& d : r.Drain()) {
      auto m = Decode(d);
      if (!txn) {
        txn = m.Transaction();
        first = d;
      }
      EXPECT_EQ(m.Transaction(), *txn) << "a retransmission keeps its transaction";
      at.push_back(ms);
    }
    if (ms == 100) {
      // Wrong password, wrong source, wrong socket: none of them answers the check.
      Actions a;
      EXPECT_TRUE(r.cl->HandleResponse(0, first.to, Answer(first, std::nullopt, "wrong-password-xxxxxxxx"), r.now, a));
      EXPECT_TRUE(r.cl->HandleResponse(0, A("10.0.0.3", 2000), Answer(first), r.now, a));
      EXPECT_TRUE(r.cl->HandleResponse(1, first.to, Answer(first), r.now, a));
      auto other = Answer(first);
      other.SetTransactionId(*stun::NewTransactionId());
      EXPECT_FALSE(r.cl->HandleResponse(0, first.to, other, r.now, a)) << "not one of the checks";
    }
  }
  EXPECT_EQ(at, (std::vector<int64_t>{0, 250, 750, 1750, 3350, 4950, 6550}));
  auto pairs = r.cl->Pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].state, Checklist::PairState::kFailed);
  EXPECT_FALSE(pairs[0].valid);
  EXPECT_EQ(r.cl->Stats().pairs[0].requests_sent, 7u);
  EXPECT_EQ(r.cl->Stats().pairs[0].state, "failed");

  // A failed pair is checked again when the peer checks it.
  r.Request(0, A("10.0.0.2", 2000), Req().Role(true, 1));
  r.Drain();
  r.Tick();
  auto again = r.Drain();
  ASSERT_EQ(again.size(), 1u);
  // Answered late, after a retransmission: valid, but no round-trip sample.
  r.At(8700ms);
  r.Tick();
  ASSERT_EQ(r.Drain().size(), 0u);
  r.At(8900ms);
  r.Tick();
  ASSERT_EQ(r.Drain().size(), 1u);
  EXPECT_TRUE(r.Respond(again[0]));
  EXPECT_TRUE(r.cl->Pairs()[0].valid);
  EXPECT_EQ(r.cl->Stats().pairs[0].rtt_samples, 0u);
}

// A path that stalls while the list is checking: its unanswered pair is checked again, slowly,
// so that once the path is back our own checks connect within one recheck, in
// either role; nothing is checked again once the list has failed or a pair is selected.
TEST(IceChecklist, ChecksAgainWhatWentUnansweredWhileChecking) {
  for (Role role : {Role::kControlling, Role::kControlled}) {
    SCOPED_TRACE(role == Role::kControlling ? "controlling" : "controlled");
    Rig r(role);
    r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
    ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
    r.Start();
    std::vector<int> sends;  // times of the checks sent while the path was stalled
    const int back = 20000;
    int connectedAt = -1;
    for (int ms = 0; ms <= 40000 && connectedAt < 0; ms += 10) {
      r.At(std::chrono::milliseconds(ms));
      r.Tick();
      for (auto& d : r.Drain()) {
        if (ms < back) {
          sends.push_back(ms);
          continue;
        }
        if (!IsCheck(d)) continue;
        r.Respond(d);
        // The controlling peer nominates the pair it now sees answered.
        if (role == Role::kControlled) r.Request(0, A("10.0.0.2", 2000), Req().Role(true, 1).Nominate());
      }
      if (r.cl->State() == ConnectionState::kConnected) connectedAt = ms;
    }
    ASSERT_GE(connectedAt, back);
    EXPECT_LE(connectedAt - back, 500) << "found again within one recheck";
    // Paced: a transaction of seven sends, then single sends 0.5 s apart once it gave up.
    ASSERT_GE(sends.size(), 10u);
    EXPECT_EQ(std::vector<int>(sends.begin(), sends.begin() + 10),
              (std::vector<int>{0, 250, 750, 1750, 3350, 4950, 6550, 8650, 9150, 9650}));
    EXPECT_LE(sends.size(), 7u + (back - 8150) / 500 + 1) << "slow: two sends a second";
  }
  // Never answered: checking still fails at its timeout, and no check starts after that (the
  // one in flight may finish its retransmissions).
  Rig q(Role::kControlling, 100, [](ice::ChecklistOptions& o) { o.failed_timeout = 12000ms; });
  q.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  ASSERT_TRUE(q.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
  q.Start();
  int after = 0;
  for (int ms = 0; ms <= 30000; ms += 10) {
    q.At(std::chrono::milliseconds(ms));
    if (q.cl->NextTick(q.now) <= q.now) q.Tick();
    after += ms >= 12000 + 6600 ? static_cast<int>(q.Drain().size()) : 0;
    q.Drain();
  }
  EXPECT_EQ(q.cl->State(), ConnectionState::kFailed);
  EXPECT_EQ(after, 0);
  // A selected pair is kept by its keepalives, not by rechecks of the pairs that lost.
  Rig s(Role::kControlling);
  s.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  ASSERT_TRUE(s.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
  ASSERT_TRUE(s.cl->AddRemote(Cand("10.0.0.3", 2000, 900), A("10.0.0.3", 2000)));
  s.Start();
  int toDead = 0;
  for (int ms = 0; ms <= 20000; ms += 10) {
    s.At(std::chrono::milliseconds(ms));
    s.Tick();
    for (auto& d : s.Drain()) {
      if (d.to == A("10.0.0.3", 2000)) {
        toDead += ms > 9000 ? 1 : 0;
      } else {
        s.Respond(d);
      }
    }
    (void)s.cl->HandlePacket(0, A("10.0.0.2", 2000), 100, s.now, {});
  }
  EXPECT_EQ(s.cl->State(), ConnectionState::kConnected);
  EXPECT_EQ(toDead, 0) << "the losing pair is left alone once a pair is selected";
}

// A setup stuck while its path is down asks for probes of the path. An answer is no verdict:
// checking goes on, and the list's progress tells its owner when the path answered, whether
// the peer still checks of its own accord, and when a pair was selected.
TEST(IceChecklist, AProbedPathThatAnswersIsReportedNotJudged) {
  struct Case {
    const char* name;
    int heard_at;                // the peer's check arrived then (ms), or never (-1)
    int answered_at;             // a probe was answered then
    int rechecks_answered_from;  // our rechecks get answers from then on, or never (-1)
    int path_answered;           // reported as answered then, or never (-1)
  };
  const Case cases[] = {
      {"never heard", -1, 2600, -1, 2600},
      {"heard once, its rechecks connect", 500, 3000, 3000, 3000},
      {"heard once, silent since", 500, 3000, -1, 3000},
      {"an answer before probing began counts for nothing", -1, 1500, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(Role::kControlled);
    r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
    ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
    r.Start();
    const auto t0 = r.now;
    auto at = [&](int ms) { return ms < 0 ? ice::TimePoint{} : t0 + std::chrono::milliseconds(ms); };
    std::vector<int> probes;
    bool connected = false;
    int connected_at = -1;
    for (int ms = 0; ms <= 10000; ms += 10) {
      r.At(std::chrono::milliseconds(ms));
      if (ms == c.heard_at) r.Request(0, A("10.0.0.9", 3000), Req().Role(true, 1));
      if (ms == c.answered_at) r.cl->PathAnswered(r.now);
      if (r.cl->NextProbe() <= r.now) {
        probes.push_back(ms);
        r.cl->ProbeSent(r.now);
      }
      r.Tick();
      for (auto& d : r.Drain()) {
        if (!IsCheck(d) || c.rechecks_answered_from < 0 || ms < c.rechecks_answered_from) continue;
        r.Respond(d);
        r.Request(d.base, d.to, Req().Role(true, 1).Nominate());
      }
      if (!connected && r.cl->State() == ConnectionState::kConnected) connected_at = ms;
      connected = r.cl->State() == ConnectionState::kConnected;
      ASSERT_NE(r.cl->State(), ConnectionState::kFailed) << ms;
    }
    EXPECT_EQ(connected, c.rechecks_answered_from >= 0);
    const auto p = r.cl->GetProgress();
    EXPECT_EQ(p.checking_since, t0);
    EXPECT_EQ(p.path_answered, at(c.path_answered));
    EXPECT_EQ(p.selected, at(connected_at));
    if (c.rechecks_answered_from >= 0) {
      EXPECT_GE(p.peer_checked, at(c.rechecks_answered_from));
    } else {
      EXPECT_EQ(p.peer_checked, at(c.heard_at));
    }
    // Probes begin once the peer has been silent for two seconds and go every half second
    // until the path answers.
    ASSERT_FALSE(probes.empty());
    const int first = (c.heard_at < 0 ? 0 : c.heard_at) + 2000;
    EXPECT_EQ(probes[0], first);
    if (probes.size() > 1) {
      EXPECT_EQ(probes[1] - probes[0], 500);
    }
    if (c.answered_at >= first) {
      EXPECT_LE(probes.back(), c.answered_at);
    }
  }
}

TEST(IceChecklist, ControllingNominatesTheBestValidPair) {
  Rig r(Role::kControlling);
  r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
  r.Start();
  r.Tick();
  auto checks = r.Drain();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_FALSE(Decode(checks[0]).Contains(stun::attr::kUseCandidate));
  EXPECT_EQ(stun::IceControlling::GetFrom(Decode(checks[0]))->tie_breaker, 100u);
  r.At(30ms);
  r.Respond(checks[0]);
  EXPECT_TRUE(r.cl->Pairs()[0].valid);
  EXPECT_EQ(r.cl->Stats().pairs[0].rtt_samples, 1u);
  EXPECT_NEAR(*r.cl->Stats().pairs[0].current_rtt, 0.030, 1e-9);
  EXPECT_EQ(r.cl->State(), ConnectionState::kChecking) << "valid is not selected yet";
  r.Tick();
  auto nom = r.Drain();
  ASSERT_EQ(nom.size(), 1u);
  EXPECT_TRUE(Decode(nom[0]).Contains(stun::attr::kUseCandidate));
  r.At(40ms);
  r.Tick();
  EXPECT_TRUE(r.Drain().empty()) << "one nomination at a time";
  r.Respond(nom[0]);
  EXPECT_EQ(r.states, (std::vector<ConnectionState>{ConnectionState::kChecking, ConnectionState::kConnected}));
  EXPECT_TRUE(r.cl->Pairs()[0].selected);
  EXPECT_EQ(r.cl->SelectedPair()->second, A("10.0.0.2", 2000));
  EXPECT_TRUE(r.cl->Stats().pairs[0].nominated);
}

// A nomination that is never answered gives way to a new one.
TEST(IceChecklist, LostNominationIsSentAgain) {
  Rig r(Role::kControlling);
  r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
  r.Start();
  r.Tick();
  r.Respond(r.Drain().at(0));
  std::vector<stun::TransactionId> nominations;
  for (int ms = 0; ms <= 9000; ms += 10) {
    r.At(std::chrono::milliseconds(ms));
    r.Tick();
    for (auto& d : r.Drain()) {
      auto m = Decode(d);
      if (m.Contains(stun::attr::kUseCandidate) &&
          std::find(nominations.begin(), nominations.end(), m.Transaction()) == nominations.end())
        nominations.push_back(m.Transaction());
    }
  }
  EXPECT_EQ(nominations.size(), 2u);
  EXPECT_EQ(r.cl->State(), ConnectionState::kChecking);
}

// The controlled side selects a pair once it is both valid and nominated, in either order.
TEST(IceChecklist, ControlledSelectsValidNominatedPair) {
  for (bool nominated_first : {false, true}) {
    SCOPED_TRACE(nominated_first ? "nominated first" : "valid first");
    Rig r(Role::kControlled);
    r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
    ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
    r.Start();
    r.Tick();
    auto check = r.Drain().at(0);
    const Req nominate = Req().Role(true, 1).Nominate();
    if (nominated_first) {
      r.Request(0, A("10.0.0.2", 2000), nominate);
      EXPECT_EQ(r.cl->State(), ConnectionState::kChecking);
      r.Respond(check);
    } else {
      r.Respond(check);
      EXPECT_EQ(r.cl->State(), ConnectionState::kChecking);
      r.Request(0, A("10.0.0.2", 2000), Req().Role(true, 1));
      EXPECT_EQ(r.cl->State(), ConnectionState::kChecking) << "checked but not nominated";
      r.Request(0, A("10.0.0.2", 2000), nominate);
    }
    EXPECT_EQ(r.cl->State(), ConnectionState::kConnected);
    EXPECT_TRUE(r.cl->Pairs()[0].selected);
  }
}

// Both sides claiming one role: the larger tie-breaker keeps controlling.
TEST(IceChecklist, ResolvesRoleConflicts) {
  struct Case {
    const char* name;
    Role ours;
    bool theirs_controlling;
    uint64_t their_tie;  // ours is 100
    bool conflict_error;
    Role after;
  } cases[] = {
      {"both controlling, ours larger", Role::kControlling, true, 50, true, Role::kControlling},
      {"both controlling, theirs larger", Role::kControlling, true, 200, false, Role::kControlled},
      {"both controlling, equal", Role::kControlling, true, 100, true, Role::kControlling},
      {"both controlled, ours larger", Role::kControlled, false, 50, false, Role::kControlling},
      {"both controlled, theirs larger", Role::kControlled, false, 200, true, Role::kControlled},
      {"both controlled, equal", Role::kControlled, false, 100, false, Role::kControlling},
      {"no conflict, we control", Role::kControlling, false, 200, false, Role::kControlling},
      {"no conflict, they control", Role::kControlled, true, 50, false, Role::kControlled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.ours, 100);
    r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
    ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
    r.Request(0, A("10.0.0.2", 2000), Req().Role(c.theirs_controlling, c.their_tie));
    auto sent = r.Drain();
    ASSERT_EQ(sent.size(), 1u);
    auto m = Decode(sent[0]);
    if (c.conflict_error) {
      EXPECT_EQ(m.Type(), stun::kBindingError);
      EXPECT_EQ(stun::ErrorCode::GetFrom(m)->code, stun::code::kRoleConflict);
      EXPECT_EQ(r.cl->Pairs()[0].state, Checklist::PairState::kWaiting);
    } else {
      EXPECT_EQ(m.Type(), stun::kBindingSuccess);
    }
    EXPECT_EQ(r.cl->GetRole(), c.after);
  }
  // A 487 answer to our own check flips our role and checks the pair again.
  Rig r(Role::kControlling);
  r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
  r.Start();
  r.Tick();
  r.Respond(r.Drain().at(0), stun::code::kRoleConflict);
  EXPECT_EQ(r.cl->GetRole(), Role::kControlled);
  r.Tick();
  auto again = r.Drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(stun::IceControlled::GetFrom(Decode(again[0])).has_value());
  // Any other error fails the pair.
  r.Respond(again[0], stun::code::kBadRequest);
  EXPECT_EQ(r.cl->Pairs()[0].state, Checklist::PairState::kFailed);
}

// The selected pair's traffic keeps the connection up; without it the state goes to
// disconnected and then failed, and back to connected from disconnected (never from failed)
// when traffic returns. The timeouts are options.
TEST(IceChecklist, DisconnectedAndFailedTimers) {
  enum Ev { kTick, kPacket, kStranger, kIndication, kAnswerKeepalives, kPeerCheck };
  struct Step {
    int ms;
    Ev ev;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<ConnectionState> after_connected;
  } cases[] = {
      {"quiet but not long enough", {{4990, kTick}}, {}},
      {"quiet: disconnected", {{5000, kTick}}, {ConnectionState::kDisconnected}},
      {"quiet: failed",
       {{5000, kTick}, {29990, kTick}, {30000, kTick}},
       {ConnectionState::kDisconnected, ConnectionState::kFailed}},
      {"failed at once after a long stall", {{31000, kTick}}, {ConnectionState::kFailed}},
      {"media keeps it up", {{4000, kPacket}, {8000, kTick}}, {}},
      {"foreign datagrams do not", {{4000, kStranger}, {5000, kTick}}, {ConnectionState::kDisconnected}},
      {"media brings it back",
       {{6000, kTick}, {7000, kPacket}, {7010, kTick}},
       {ConnectionState::kDisconnected, ConnectionState::kConnected}},
      {"peer keepalive brings it back",
       {{6000, kTick}, {7000, kIndication}, {7010, kTick}},
       {ConnectionState::kDisconnected, ConnectionState::kConnected}},
      {"peer check brings it back",
       {{6000, kTick}, {7000, kPeerCheck}, {7010, kTick}},
       {ConnectionState::kDisconnected, ConnectionState::kConnected}},
      {"answered keepalive brings it back",
       {{6000, kTick}, {6100, kAnswerKeepalives}, {6110, kTick}},
       {ConnectionState::kDisconnected, ConnectionState::kConnected}},
      {"failed stays failed", {{30000, kTick}, {30100, kPacket}, {30110, kTick}}, {ConnectionState::kFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(Role::kControlling);
    r.Connect();
    r.states.clear();
    std::vector<ice::Datagram> keepalives;
    for (const auto& s : c.steps) {
      r.At(std::chrono::milliseconds(s.ms));
      switch (s.ev) {
        case kTick:
          r.Tick();
          break;
        case kPacket:
          EXPECT_TRUE(r.cl->HandlePacket(0, A("10.0.0.2", 2000), 100, r.now, {}));
          break;
        case kStranger:
          EXPECT_FALSE(r.cl->HandlePacket(0, A("10.0.0.3", 2000), 100, r.now, {}));
          EXPECT_FALSE(r.cl->HandlePacket(1, A("10.0.0.2", 2000), 100, r.now, {}));
          break;
        case kIndication:
          r.cl->HandleIndication(A("10.0.0.2", 2000), r.now);
          break;
        case kPeerCheck:
          r.Request(0, A("10.0.0.2", 2000), Req().Role(false, 1));
          break;
        case kAnswerKeepalives:
          for (auto& d : keepalives) r.Respond(d);
          keepalives.clear();
          break;
      }
      for (auto& d : r.Drain())
        if (IsCheck(d)) keepalives.push_back(std::move(d));
    }
    EXPECT_EQ(r.states, c.after_connected);
  }
}

TEST(IceChecklist, KeepaliveAndCheckingTimeout) {
  // A check on the selected pair every keepalive interval.
  Rig r(Role::kControlled, 100, [](ice::ChecklistOptions& o) { o.keepalive_interval = 500ms; });
  r.Connect();
  const auto before = r.cl->GetProgress();
  int keepalives = 0;
  for (int ms = 10; ms <= 2000; ms += 10) {
    r.At(std::chrono::milliseconds(ms));
    r.Tick();
    for (auto& d : r.Drain()) {
      if (!IsCheck(d)) continue;
      r.Respond(d);  // answered: no retransmissions
      keepalives++;
    }
  }
  EXPECT_EQ(keepalives, 4);
  EXPECT_EQ(r.cl->State(), ConnectionState::kConnected);
  // Its round trips are reported: every send, and the answers. Unanswered now: a resend
  // follows each lost send.
  int lost = 0;
  for (int ms = 2010; ms <= 4000; ms += 10) {
    r.At(std::chrono::milliseconds(ms));
    r.Tick();
    for (auto& d : r.Drain())
      if (IsCheck(d)) lost++;
  }
  EXPECT_GT(lost, 4);
  const auto after = r.cl->GetProgress();
  EXPECT_EQ(after.checks_sent - before.checks_sent, static_cast<uint64_t>(keepalives + lost));
  EXPECT_EQ(after.checks_answered - before.checks_answered, static_cast<uint64_t>(keepalives));

  // Checking that never succeeds fails after the failed timeout; nothing after close.
  Rig q(Role::kControlling, 100, [](ice::ChecklistOptions& o) { o.failed_timeout = 2000ms; });
  q.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  q.Start();
  q.At(1990ms);
  q.Tick();
  EXPECT_EQ(q.cl->State(), ConnectionState::kChecking);
  q.At(2000ms);
  q.Tick();
  EXPECT_EQ(q.cl->State(), ConnectionState::kFailed);
  Actions a;
  q.cl->Close(a);
  EXPECT_EQ(a.states, std::vector<ConnectionState>{ConnectionState::kClosed});
  q.cl->Tick(q.now + 1h, a);
  q.cl->Start(q.now, a);
  EXPECT_EQ(a.states.size(), 1u);
  EXPECT_FALSE(q.cl->Route());
}

// Media goes over the selected pair only, and only a pair that passed a check lets datagrams up.
TEST(IceChecklist, RoutesAndGatesPackets) {
  Rig r(Role::kControlling);
  r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  r.cl->AddLocal(Host(1, "10.1.0.1", 1001, 100));
  ASSERT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
  EXPECT_FALSE(r.cl->Route());
  EXPECT_FALSE(r.cl->HandlePacket(0, A("10.0.0.2", 2000), 10, r.now, {})) << "not checked yet";
  r.Start();
  r.Tick();
  auto first = r.Drain().at(0);
  r.Respond(first);
  EXPECT_TRUE(r.cl->HandlePacket(first.base, first.to, 10, r.now, {}));
  EXPECT_FALSE(r.cl->HandlePacket(1 - first.base, first.to, 10, r.now, {})) << "the other socket's pair is not valid";
  r.Tick();
  for (auto& d : r.Drain())
    if (Decode(d).Contains(stun::attr::kUseCandidate)) r.Respond(d);
  auto route = r.cl->Route();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->base, first.base);
  EXPECT_EQ(route->to, A("10.0.0.2", 2000));
  // What the socket took and what it refused are counted apart, on the pair it was sent on.
  r.cl->Sent(route->pair, 10, {});
  r.cl->Discarded(route->pair, 30);
  r.cl->Discarded(route->pair, 40);
  auto st = r.cl->Stats();
  const auto& p = st.pairs.at(route->pair);
  EXPECT_TRUE(p.selected);
  EXPECT_EQ(p.packets_sent, 1u);
  EXPECT_EQ(p.bytes_sent, 10u);
  EXPECT_EQ(p.packets_discarded_on_send, 2u);
  EXPECT_EQ(p.bytes_discarded_on_send, 70u);
  EXPECT_EQ(st.pairs.at(1 - route->pair).packets_discarded_on_send, 0u);
  EXPECT_EQ(st.candidates.size(), 3u);
}

// What NextTick names for the states a check list goes through.
TEST(IceChecklist, NextTickNamesTheNextWork) {
  Rig fresh(Role::kControlling);
  EXPECT_EQ(fresh.cl->NextTick(fresh.now), ice::TimePoint::max()) << "nothing started";
  fresh.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  ASSERT_TRUE(fresh.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
  EXPECT_EQ(fresh.cl->NextTick(fresh.now), ice::TimePoint::max()) << "pairs, not started";
  fresh.Start();
  EXPECT_EQ(fresh.cl->NextTick(fresh.now), fresh.now) << "a waiting pair";
  fresh.Tick();
  ASSERT_EQ(fresh.Drain().size(), 1u);
  EXPECT_EQ(fresh.cl->NextTick(fresh.now), fresh.now + fresh.opt.initial_rto) << "a check in flight";

  Rig r(Role::kControlling);
  r.Connect();
  EXPECT_EQ(r.cl->NextTick(r.now), r.now + r.opt.keepalive_interval) << "connected";
  r.At(5000ms);
  r.Tick();
  ASSERT_EQ(r.cl->State(), ConnectionState::kDisconnected);
  EXPECT_EQ(r.cl->NextTick(r.now), r.now) << "disconnected";

  Rig q(Role::kControlling, 100, [](ice::ChecklistOptions& o) { o.failed_timeout = 2000ms; });
  q.cl->AddLocal(Host(0, "10.0.0.1", 1000));
  q.Start();
  EXPECT_EQ(q.cl->NextTick(q.now), q.t0 + 2000ms) << "checking without pairs";
  Actions a;
  q.cl->Close(a);
  EXPECT_EQ(q.cl->NextTick(q.now), ice::TimePoint::max()) << "closed";
}

// A check list ticked only when NextTick says so does what one ticked on every step does: the
// same states at the same times and the same datagrams, through checks, keepalives, a
// disconnection, a recovery and a failure.
TEST(IceChecklist, TickingOnlyWhenDueChangesNothing) {
  auto tune = [](ice::ChecklistOptions& o) {
    o.keepalive_interval = 500ms;
    o.disconnected_timeout = 1000ms;
    o.failed_timeout = 3000ms;
  };
  struct Seen {
    std::vector<std::pair<int, ConnectionState>> states;
    std::vector<int> sends;  // step of each datagram
    int ticks = 0;
  };
  auto run = [&](bool sparse) {
    Rig r(Role::kControlling, 100, tune);
    r.cl->AddLocal(Host(0, "10.0.0.1", 1000));
    EXPECT_TRUE(r.cl->AddRemote(Cand("10.0.0.2", 2000, 1000), A("10.0.0.2", 2000)));
    EXPECT_TRUE(r.cl->AddRemote(Cand("10.0.0.3", 2000, 900), A("10.0.0.3", 2000)));
    r.Start();
    Seen seen;
    for (int ms = 0; ms <= 8000; ms += 10) {
      r.At(std::chrono::milliseconds(ms));
      // Media until 1.5 s and again from 3 s to 3.5 s; the first remote answers, the other never.
      if ((ms < 1500 || (ms >= 3000 && ms < 3500)) && ms % 100 == 0)
        (void)r.cl->HandlePacket(0, A("10.0.0.2", 2000), 100, r.now, {});
      if (!sparse || r.cl->NextTick(r.now) <= r.now) {
        r.Tick();
        seen.ticks++;
      }
      for (auto& d : r.Drain()) {
        seen.sends.push_back(ms);
        if (d.to == A("10.0.0.2", 2000) && (ms < 1500 || (ms >= 3000 && ms < 3500))) r.Respond(d);
      }
      for (auto s : std::exchange(r.states, {})) seen.states.push_back({ms, s});
    }
    return seen;
  };
  const Seen dense = run(false), sparse = run(true);
  EXPECT_EQ(sparse.states, dense.states);
  EXPECT_EQ(sparse.sends, dense.sends);
  const std::vector<ConnectionState> want = {ConnectionState::kChecking,     ConnectionState::kConnected,
                                             ConnectionState::kDisconnected, ConnectionState::kConnected,
                                             ConnectionState::kDisconnected, ConnectionState::kFailed};
  std::vector<ConnectionState> got;
  for (auto& [ms, s] : dense.states) got.push_back(s);
  EXPECT_EQ(got, want);
  EXPECT_LT(sparse.ticks * 2, dense.ticks) << "fewer ticks";
}
