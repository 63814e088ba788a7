#include "console/rdp_module/client_settings.hpp"

#include <cstring>

#include <freerdp/freerdp.h>
#include <openssl/ssl.h>

namespace stallwick::rdp_module {

thread_local const char* t_preconnection_blob = nullptr;

namespace {

// FreeRDP's own limit on the part of the connection after the security exchange (counted
// in its 100 ms polls, so it passes later in time): past ours (k_connect_silence), so ours
// is the one met.
constexpr UINT32 k_freerdp_sequence_ms = 35000;

constexpr const char* k_tls12_suites = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                       "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";

} // namespace

bool apply_settings(
    rdpSettings* settings, const StallwickRdpConsole& login, int socket, const std::filesystem::path& scratch)
{
    const bool hyper_v = login.hyper_v != 0;
    bool ok = true;
    const auto text
        = [&](size_t id, const char* value) { ok = ok && freerdp_settings_set_string(settings, id, value); };
    const auto flag = [&](size_t id, bool value) { ok = ok && freerdp_settings_set_bool(settings, id, value); };
    const auto number = [&](size_t id, UINT32 value) { ok = ok && freerdp_settings_set_uint32(settings, id, value); };

    text(FreeRDP_ServerHostname, "|");
    number(FreeRDP_ServerPort, static_cast<UINT32>(socket));
    number(FreeRDP_ProxyType, PROXY_TYPE_IGNORE); // no proxy from the environment
    text(FreeRDP_ConfigPath, scratch.c_str());
    text(FreeRDP_Username, login.user);
    text(FreeRDP_Password, login.password);
    if (login.domain != nullptr)
        text(FreeRDP_Domain, login.domain);

    // FreeRDP writes the preconnection message (its length put right by ConvertToUnicode in
    // winpr_hooks.cpp), starts TLS at once and sends the X.224 request inside it.
    flag(FreeRDP_VmConnectMode, hyper_v);
    flag(FreeRDP_SendPreconnectionPdu, hyper_v);
    number(FreeRDP_PreconnectionId, 0);
    if (hyper_v) {
        text(FreeRDP_PreconnectionBlob, login.vm_id);
        t_preconnection_blob = freerdp_settings_get_string(settings, FreeRDP_PreconnectionBlob);
    }
    flag(FreeRDP_NegotiateSecurityLayer, !hyper_v);
    flag(FreeRDP_TlsSecurity, true);
    flag(FreeRDP_NlaSecurity, true);
    flag(FreeRDP_RdpSecurity, false);
    flag(FreeRDP_ExtSecurity, false);
    flag(FreeRDP_ExternalCertificateManagement, true);
    flag(FreeRDP_AutoReconnectionEnabled, false);
    number(FreeRDP_TcpAckTimeout, k_freerdp_sequence_ms);
    // TLS 1.2 and 1.3 only; for 1.2 the forward-secret AEAD suites alone.
    ok = ok && freerdp_settings_set_uint16(settings, FreeRDP_TLSMinVersion, TLS1_2_VERSION);
    ok = ok && freerdp_settings_set_uint16(settings, FreeRDP_TLSMaxVersion, TLS1_3_VERSION);
    text(FreeRDP_AllowedTlsCiphers, k_tls12_suites);

    number(FreeRDP_DesktopWidth, 1024);
    number(FreeRDP_DesktopHeight, 768);
    number(FreeRDP_ColorDepth, 32);
    number(FreeRDP_DesktopScaleFactor, 0);
    number(FreeRDP_DeviceScaleFactor, 0);
    text(FreeRDP_ClientHostname, "stallwick");
    number(FreeRDP_ClientBuild, 0);
    number(FreeRDP_KeyboardType, 4);
    number(FreeRDP_KeyboardSubType, 0);
    number(FreeRDP_KeyboardFunctionKey, 12);
    number(FreeRDP_KeyboardLayout, 0);
    text(FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll");
    number(FreeRDP_OsMajorType, OSMAJORTYPE_WINDOWS);

    flag(FreeRDP_AutoLogonEnabled, false);
    flag(FreeRDP_AudioPlayback, false);
    flag(FreeRDP_AudioCapture, false);
    flag(FreeRDP_RemoteApplicationMode, false);
    flag(FreeRDP_CompressionEnabled, false);
    flag(FreeRDP_DisableFullWindowDrag, true);
    flag(FreeRDP_DisableMenuAnims, true);
    flag(FreeRDP_AllowFontSmoothing, true);
    number(FreeRDP_PerformanceFlags, 0x86);
    number(FreeRDP_ConnectionType, CONNECTION_TYPE_LAN);
    flag(FreeRDP_SupportGraphicsPipeline, false);
    flag(FreeRDP_SupportDynamicChannels, false);
    flag(FreeRDP_SoftwareGdi, true);
    // No time zone: FreeRDP asks GetTimeZoneInformation (winpr_hooks.cpp) when it writes it.
    if (settings->ClientTimeZone != nullptr)
        std::memset(settings->ClientTimeZone, 0, sizeof(*settings->ClientTimeZone));
    return ok;
}

} // namespace stallwick::rdp_module
