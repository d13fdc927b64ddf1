/*
 * Looks up fixed interface texts in a compile-time table and builds the retry message from a wait
 * in milliseconds. The table is indexed directly by the enum's value, so a lookup needs no search,
 * and a compile-time check ties the row order to the enum. The retry message takes its wording for
 * a negative wait from the same table and composes the others itself, since the number stands at a
 * different place in each language.
 */
#include "app/AppTexts.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace quendix::app {
namespace {

struct Row {
  AppText key;
  const char* english;
  const char* turkish;
};

// Sized by kCount, so a surplus row does not compile. A forgotten one leaves a zero-filled row at
// the end, whose key reads as kConnecting and fails the order check below.
constexpr std::array<Row, static_cast<size_t>(AppText::kCount)> kRows = {{
    {AppText::kConnecting, "Connecting...", "Bağlanıyor..."},
    {AppText::kWaitingForHost, "Waiting for host...", "Sunucu bekleniyor..."},
    {AppText::kWaitingForApproval, "Waiting for approval...", "Onay bekleniyor..."},
    {AppText::kAuthenticating, "Authenticating...", "Doğrulanıyor..."},
    {AppText::kPasswordRequired, "Password required", "Şifre gerekli"},
    {AppText::kApprovedJoining, "Approved — joining...", "Onaylandı — bağlanılıyor..."},
    {AppText::kJoiningRoom, "Joining room...", "Odaya katılınıyor..."},
    {AppText::kReconnecting, "Reconnecting...", "Yeniden bağlanıyor..."},
    {AppText::kConnected, "Connected", "Bağlı"},
    {AppText::kDeviceOffline, "Device is offline", "Cihaz çevrimdışı"},
    {AppText::kDeviceNotFound, "Device not found", "Cihaz bulunamadı"},
    {AppText::kTooManyAttempts, "Too many attempts — please wait",
     "Çok fazla deneme — lütfen bekleyin"},
    {AppText::kDisconnected, "Disconnected", "Bağlantı kesildi"},
    {AppText::kConnectionCancelled, "Connection cancelled", "Bağlantı iptal edildi"},
    {AppText::kConnectionTimedOut, "Connection timed out", "Bağlantı zaman aşımına uğradı"},
    {AppText::kViewerOnlyMode, "Viewer-only mode (no DDA)",
     "Yalnızca görüntüleyici modu (DDA yok)"},
    {AppText::kBridgeUnavailable, "Service bridge unavailable", "Servis bağlantısı kurulamadı"},
    {AppText::kRefusedByWhitelist, "Refused: this address is not in the host's IP whitelist",
     "Reddedildi: bu adres sunucunun IP beyaz listesinde değil"},
    {AppText::kHostNotAnswering, "The host is not answering...", "Sunucu yanıt vermiyor..."},
    {AppText::kServerUnreachable, "The server cannot be reached",
     "Bağlantı sunucusuna ulaşılamıyor"},
    {AppText::kCertificateRefused, "The server's certificate was refused",
     "Bağlantı sunucusunun sertifikası reddedildi"},
    {AppText::kTooManyWaiting, "Too many viewers waiting — try again later",
     "Çok fazla izleyici bekliyor — daha sonra tekrar deneyin"},
    {AppText::kNotLetInInTime, "Not let in in time", "Zamanında kabul edilmediniz"},
    {AppText::kHostTurnedDown, "The host turned the last request down",
     "Sunucu son isteği reddetti"},
    {AppText::kTooManyWrongPasswords, "Too many wrong passwords", "Çok fazla yanlış şifre"},
    {AppText::kHostBusy, "The host has too many join requests waiting",
     "Sunucuda bekleyen çok fazla katılma isteği var"},
    {AppText::kTooManyRequests, "Too many join requests from this address wait for the host",
     "Bu adresten çok fazla katılma isteği sunucuyu bekliyor"},
    {AppText::kServerFull, "The server is full", "Bağlantı sunucusu dolu"},
    {AppText::kRequestPending, "A join request is already waiting for the host",
     "Bir katılma isteği zaten sunucuyu bekliyor"},
    {AppText::kTryAgainLater, "Try again later", "Daha sonra tekrar deneyin"},
    {AppText::kConnectionRejected, "Connection rejected", "Bağlantı reddedildi"},
    {AppText::kAccessDeniedWrongPassword, "Access denied — wrong password",
     "Erişim reddedildi — yanlış şifre"},
}};

// Compares each row's key with its position, because appText trusts the position alone. Two
// swapped rows would otherwise show the wrong message without any error.
constexpr bool rowsInKeyOrder() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<size_t>(kRows[i].key) != i) return false;
  }
  return true;
}
static_assert(rowsInKeyOrder(), "one row per key, in key order");

}  // namespace

const char* appText(AppText key, bool english) {
  const size_t index = static_cast<size_t>(key);
  // Catches kCount and values outside the enum; a negative one becomes a huge index through the
  // cast. The caller gets an empty string, never null.
  if (index >= kRows.size()) return "";
  return english ? kRows[index].english : kRows[index].turkish;
}

std::string tryAgainText(int64_t retryAfterMs, bool english) {
  if (retryAfterMs < 0) return appText(AppText::kTryAgainLater, english);
  // Rounds up so that the text never names a shorter wait than the server asked for: 5000 ms gives
  // 5 s, 5001 ms gives 6 s. A wait of 0 still reads as 1 s.
  const int64_t seconds = std::max<int64_t>(1, (retryAfterMs + 999) / 1000);
  // Decided on the rounded seconds: 119000 ms stays "119 s", while 119001 ms becomes 120 seconds
  // and reads "2 min". Minutes round up as well, so 121 seconds give "3 min".
  const bool minutes = seconds >= 120;
  const std::string count = std::to_string(minutes ? (seconds + 59) / 60 : seconds);
  if (english) return "Try again in " + count + (minutes ? " min" : " s");
  return count + (minutes ? " dk" : " sn") + " sonra tekrar deneyin";
}

}  // namespace quendix::app
