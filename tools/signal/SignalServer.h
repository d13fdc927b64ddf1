#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Crowding.h"
#include "RelayServer.h"
#include "WsServer.h"
#include "foundation/LruTable.h"
#include "foundation/TokenBuckets.h"

namespace quendix::signal {

struct SignalServerOptions {
  // How long a session whose socket went away may be resumed with "reconnect".
  std::chrono::milliseconds resumeGrace{30000};
  // Keepalive interval suggested to relay clients.
  int relayKeepaliveMs = 12000;
  // Lifetime announced in "udp-relay-offer" ("expiresAtMs"); informative for clients.
  std::chrono::milliseconds relayLifetime{3600000};
  std::string relayAddress;  // address put into offers; empty: the relay's bound address
  // Where the owners of room codes (code -> SHA-256 of the owner token) outlive a restart;
  // empty: remembered in memory only.
  std::string stateFile;
  // A claimed code whose host has not been online for this long goes back to anyone; until
  // then it is never given to another owner, however full the table.
  std::chrono::hours claimLapse{24 * 30};
  // Codes remembered with their owner; a new code past this is refused ("server-full").
  size_t maxOwnedCodes = 50000;
  // Wrong-password records of viewer sessions and addresses kept at most (the least recently
  // failed goes first); the rooms' own guess ceilings are kept apart and never pushed out.
  size_t maxFailureRecords = 16384;
  // How long a viewer session may wait unadmitted (no right password, no approval) before it
  // ends: the viewer's own connect countdown and the host's approval dialog take 30 s each.
  std::chrono::milliseconds unprovenLifetime{60000};
  // The server's sense of time for its rules (back-offs, buckets, ages); empty: the steady
  // clock. Its timers still wait in real time.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Deepest nesting of arrays and objects accepted in a message; deeper ones are refused while
// parsing, so nothing downstream (copies, dumps, destructors) recurses without bound.
inline constexpr int kMaxJsonDepth = 64;

// Parses one message with the nesting bound. Discarded (is_discarded()) when the text is not
// JSON or nests too deep; `tooDeep` tells the two apart.
nlohmann::json parseBounded(const std::string& text, bool* tooDeep);

// The signaling rooms: hosts register their 9-digit code, viewers join by code and pass the
// host's approval or its password hash, and the server relays offer, answer and candidates
// between a host and its admitted viewers. io thread only.
class SignalServer {
 public:
  SignalServer(boost::asio::io_context& io, SignalServerOptions options);
  ~SignalServer();

  // Reads the owners of codes from the state file, when one is set; a file that is missing
  // counts as empty. False (and the file left untouched) when it cannot be read.
  [[nodiscard]] bool loadState(std::string* error);
  [[nodiscard]] bool enableTls(const std::string& cert, const std::string& key, std::string* e);
  [[nodiscard]] bool listen(const std::string& host, uint16_t wsPort, const std::string& relayHost,
                            uint16_t relayPort, std::string* error);
  uint16_t wsPort() const { return ws_.port(); }
  uint16_t relayPort() const { return relay_.port(); }
  bool tls() const { return ws_.tls(); }
  void stop();

  // In-process entry to the message handler, without sockets (fuzzing): the events the
  // WebSocket listener raises. Messages to a connection opened this way reach only the tap.
  void injectOpen(ConnectionId id, const std::string& address);
  void injectText(ConnectionId id, const std::string& text) { onText(id, text); }
  void injectClose(ConnectionId id) { onClosed(id); }
  // Writes the state file now if a change waits for its batch (also done by stop()).
  void flushState();
  // Sees every message the server sends, before it is queued on the socket.
  void setOutputTap(std::function<void(ConnectionId, const std::string&)> tap) {
    tap_ = std::move(tap);
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }
  struct Session {
    std::string id;
    bool host = false;
    std::string code;
    std::string resumeSecret;     // given only to the session's own connection
    ConnectionId connection = 0;  // 0 while detached and waiting for "reconnect"
    std::string address;          // of its latest connection
    std::unique_ptr<boost::asio::steady_timer> graceTimer;
    size_t heldAvatarBytes = 0;  // avatar bytes counted against the detached-avatar cap
    // Viewer only.
    bool admitted = false;
    std::string viewerName;
    std::string viewerCode;
    std::string viewerAvatar;
    std::string route;
    Clock::time_point created{};
  };
  // A join request the host has not answered yet.
  struct PendingRequest {
    std::string viewerId;
    std::string address;     // the viewer's source address
    std::string prefix;      // and its network
    std::string widePrefix;  // and the wider one (/16, /48)
    size_t bytes = 0;        // size of the "connection-request" sent for it
    uint64_t order = 0;      // the server's count of requests when it came
    Clock::time_point since{};
  };
  struct Room {
    std::string code;
    std::string hostSessionId;
    std::string hostName;
    std::string hostAvatar;
    std::string passwordHash;  // empty: no unattended access, approval only
    std::string language;
    std::map<std::string, PendingRequest> pendingRequests;  // by request id
    size_t pendingBytes = 0;  // "connection-request" texts of the pending requests
    std::map<std::string, std::string> approvedRequests;  // request id -> viewer session
    std::set<std::string> viewers;
  };
  struct Connection {
    std::string sessionId;  // "" = none
    std::string address;
    Clock::time_point opened;
    bool identified = false;  // has said who it is (a session, or a presence query)
  };
  // A connection without a session (not yet identified, or asking presence only).
  struct Sessionless {
    ConnectionId id = 0;
  };
  // Wrong passwords of one viewer session, source address or room. Sessions and addresses back
  // off exponentially; a room only fills a leaky bucket (`level`), so that guesses from many
  // addresses are slowed without one attacker refusing the owner.
  struct FailureRecord {
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point blockedUntil;
    double level = 0;
  };
  // The owner of a claimed code: the SHA-256 of its token (hex), when its host was last online
  // (Unix seconds) and the address it was claimed from ("" when not known).
  struct Claim {
    std::string tokenHash;
    int64_t lastSeen = 0;
    std::string address;
    std::string prefix = {};      // the network of `address` (set by addClaim)
    std::string widePrefix = {};  // and the wider one (/16, /48)
    int64_t claimedAt = 0;        // Unix seconds
    // Its owner came back to it a while after the claim: such a claim never gives way.
    bool renewed = false;
  };
  // Where the password of a room was given right before: the networks it came from and the
  // SHA-256 of the resume secrets of the sessions that gave it. Guesses from there have a
  // room-wide bucket of their own, which others' guesses do not drain.
  struct ProvenSources {
    std::deque<std::string> prefixes;
    std::deque<std::string> secretHashes;
  };
  using json = nlohmann::json;

  void onOpen(ConnectionId id);
  void onText(ConnectionId id, const std::string& text);
  void dispatch(ConnectionId id, json& message);
  void onClosed(ConnectionId id);
  void sendTo(ConnectionId id, const json& message);
  void sendText(ConnectionId id, const json& message, std::string text);  // `message` dumped
  void sendToSession(const std::string& sessionId, const json& message);
  void sendError(ConnectionId id, const std::string& reason, const std::string& message);
  Session* sessionOf(ConnectionId id);
  Room* roomOf(const Session& session);
  std::string addressOf(ConnectionId id) const;
  std::string newId(const char* prefix);

  void createRoom(ConnectionId id, const json& message);
  void joinRoom(ConnectionId id, const json& message);
  void admit(Session& viewer, Room& room);
  void answerApproval(ConnectionId id, const json& message, bool approve);
  void passwordAttempt(ConnectionId id, const json& message);
  void relaySdp(ConnectionId id, json& message);
  void leaveRoom(ConnectionId id, const json& message);
  void disconnectViewer(ConnectionId id, const json& message);
  void queryPresence(ConnectionId id, const json& message);
  void updateHost(ConnectionId id, const json& message);
  void reconnect(ConnectionId id, const json& message);
  void relayControl(ConnectionId id, const std::string& type, json& message);
  // `viewerReason`, when not empty, goes to the viewer in its "peer-disconnected".
  void removeViewer(const std::string& sessionId, const char* reason, bool tellViewer,
                    const std::string& viewerReason = {});
  void removeHost(const std::string& sessionId);
  void expire(const std::string& sessionId);
  void releaseHeldAvatar(Session& session);

  // Password back-off: the wait still due for these keys, and the bookkeeping of one attempt.
  Clock::duration passwordWait(const std::vector<std::string>& keys, Clock::time_point now);
  void recordPasswordFailure(const std::vector<std::string>& keys, Clock::time_point now);
  // The room-wide ceiling: the wait before the room takes another guess, and one wrong guess
  // (returns the room's count of wrong guesses).
  Clock::duration roomGuessWait(const std::string& code, Clock::time_point now);
  int recordRoomGuess(const std::string& code, Clock::time_point now);
  bool takePresenceToken(const std::string& address, Clock::time_point now,
                         Clock::duration* retryAfter);
  void pruneRoomCeilings(Clock::time_point now);
  // Claims: lapsed ones are forgotten; a change is written in a batch by the state writer.
  bool lapsed(const std::string& code, const Claim& claim, int64_t now) const;
  // Forgets claims whose host has not been online for the configured lapse.
  void sweepLapsedClaims(int64_t now);
  size_t claimsOf(const std::string& address) const;
  void seeClaim(std::map<std::string, Claim>::iterator it, int64_t now);
  void stateChanged();
  void refuseBusy(ConnectionId id, const Room& room);
  void addClaim(const std::string& code, Claim claim);
  void eraseClaim(std::map<std::string, Claim>::iterator it);
  bool provenSource(const std::string& code, const std::string& prefix,
                    const std::string& resumeSecret) const;
  void rememberProvenSource(const std::string& code, const std::string& prefix,
                            const std::string& resumeSecret);
  // Back-off after a rejection ("s:" session, "a:" address) or after requests had to give way
  // (withdrawnKey: a room and a wider network): the wait still due, and one more of them.
  Clock::duration rejectionWait(std::initializer_list<std::string> keys,
                                Clock::time_point now) const;
  void recordRejection(std::initializer_list<std::string> keys, Clock::time_point now);
  static std::string withdrawnKey(const std::string& code, const std::string& wide) {
    return "w:" + code + " " + wide;
  }
  void dropPendingRequests(const std::string& viewerId);
  void armIdentifySweep();
  void sweepUnidentified();
  // Connections without a session: kept in order of opening, at most a share of the server's
  // connections, the oldest going first.
  void trackSessionless(ConnectionId id);
  void forgetSessionless(ConnectionId id) { sessionless_.erase(id); }
  void sessionEnded(ConnectionId id);  // the session on `id` (0: none) is gone
  void closeConnection(ConnectionId id);
  // Viewer sessions not admitted yet ("unproven"): capped per /24 and /16 (/48, /32) and to a
  // share of the connections, the oldest of the most crowded network giving way, and ended
  // after options_.unprovenLifetime. placeUnproven makes room for a new one from `address`
  // (false: refused, and the connection told).
  bool placeUnproven(ConnectionId id, const std::string& address);
  // Admitted viewers: capped per room and per /24 and /16 (/48, /32). False (and the
  // connection told) when `room` or the network of `address` has no place for another.
  bool placeAdmitted(ConnectionId id, const Room& room, const std::string& address);
  bool admittedFit(const std::string& address) const;  // its networks have a place
  void trackUnproven(const Session& session);
  void endUnproven(const std::string& sessionId, bool displaced);
  void armUnprovenSweep();
  void sweepUnproven();
  // Every place is taken: a connection that has not logged in goes (WsServer's makeRoom).
  bool makeRoom();
  // A full room's pending request of the most crowded wider network gives way to a newcomer
  // from `wide` (its viewer is told "host-busy"); false when none may go.
  bool withdrawCrowdedRequest(Room& room, const std::string& wide);
  // A full claim table: an unrenewed claim of the most crowded wider network gives way to a
  // newcomer from `wide`, never one whose room is open or whose host was online lately in a
  // network holding few; false when none may go.
  bool freeCrowdedClaim(const std::string& wide, int64_t now);
  void renewClaim(std::map<std::string, Claim>::iterator it, int64_t now);

  SignalServerOptions options_;
  boost::asio::io_context& io_;
  WsServer ws_;
  RelayServer relay_;
  std::function<void(ConnectionId, const std::string&)> tap_;
  std::map<ConnectionId, Connection> connections_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Room> rooms_;
  std::set<std::string> expired_;
  std::deque<std::string> expiredOrder_;
  std::map<std::string, Claim> claims_;                     // by code
  std::set<std::pair<int64_t, std::string>> claimsBySeen_;  // (lastSeen, code), oldest first
  class StateWriter;
  std::unique_ptr<StateWriter> stateWriter_;
  std::unique_ptr<boost::asio::steady_timer> stateTimer_;  // set while a batch waits
  LruTable<std::string, FailureRecord> passwordFailures_;  // "s:" or "a:" + key
  // Each room's guess ceiling (code, or "t:" + code for proven sources): a table of its own,
  // so that records of sessions and addresses, which anyone can create, never push it out.
  std::map<std::string, FailureRecord> roomCeilings_;
  TokenBucketTable<std::string> presenceBuckets_;         // by source address
  TokenBucketTable<std::string> presenceNetworkBuckets_;  // by its network
  TokenBucketTable<std::string> presenceWideBuckets_;     // and by the wider one (/16, /48)
  std::map<std::string, size_t> claimsByAddress_;         // counts of claims_ by address
  std::map<std::string, size_t> claimsByPrefix_;          // and by its network
  std::map<std::string, size_t> claimsByWidePrefix_;      // and by the wider one
  std::map<std::string, size_t> renewedByWidePrefix_;     // renewed claims by the wider one
  std::map<std::string, ProvenSources> provenSources_;    // by code
  LruTable<std::string, FailureRecord> rejections_;       // "s:" or "a:" + key
  LruTable<ConnectionId, Sessionless> sessionless_;
  std::unique_ptr<boost::asio::steady_timer> identifyTimer_;  // set while one is unidentified
  size_t heldAvatarBytes_ = 0;                                // avatars kept by detached sessions
  Crowding admitted_;  // admitted viewer sessions, by /24 and /16 (/48, /32)
  Crowding unproven_;  // viewer sessions not admitted, by /24 and /16 (/48, /32)
  std::unique_ptr<boost::asio::steady_timer> unprovenTimer_;  // set while one is unproven
  // Renewed claims, which never give way to a newcomer, of one wider network (/16, /48): a
  // quarter of what it may claim, so that renewing cannot keep a table full for good.
  static constexpr size_t kMaxRenewedPerWidePrefix = 64;
  Crowding unrenewedClaims_;  // codes whose owner never came back, by network
  uint64_t requestOrder_ = 0;
};

}  // namespace quendix::signal
