#include "app/AppTexts.h"

#include <array>
#include <cstddef>

namespace quendix::app {
namespace {

struct Row {
  AppText key;
  const char* english;
  const char* turkish;
};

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
}};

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
  if (index >= kRows.size()) return "";
  return english ? kRows[index].english : kRows[index].turkish;
}

}  // namespace quendix::app
