# A STUN server that never answers cannot hold up a stop or a disconnect: the query ends on its
# stop token and the viewer's UDP start gives up, leaving nothing running (loopback only).
quendix_add_test(StunStopTrustTest LABEL net LABELS trust SOURCES net/StunStopTrustTest.cpp
    LIBS quendix_net quendix_platform_fake)
# A STUN server name that cannot be looked up is tried once per few minutes, not on every connect.
quendix_add_test(StunLookupTrustTest LABEL net LABELS trust SOURCES net/StunLookupTrustTest.cpp
    LIBS quendix_net quendix_platform_fake)
quendix_add_test(ControllerStunStopTest LABEL viewer LABELS trust
    SOURCES viewer/ControllerStunStopTest.cpp
    LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
# A flood of reference-chain breaks logs a few lines a second with the count held back.
quendix_add_test(KeyframeRecoveryTrustTest LABEL viewer LABELS trust
    SOURCES viewer/KeyframeRecoveryTrustTest.cpp
    LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
# The lookup threads' registry at the process's exit: a held lookup does not hold the exit.
quendix_add_test(LookupThreadsTrustTest LABEL net LABELS trust SOURCES net/LookupThreadsTrustTest.cpp
                 LIBS quendix_net)
