#pragma once
// The session of one run: who is logged in, and the settings-row values
// loaded when the main window is first shown.

#include "common/money.h"

#include <string>
#include <string_view>

namespace qlnb::shell {

/// The version of this client; the settings row (xtsz.qt9) must require it.
inline constexpr std::string_view kClientVersion = "4.3";

/// Role types of an institution (czyxx.ddlx).
namespace role {
inline constexpr std::string_view SchemeOffice = "0";
inline constexpr std::string_view TownshipHospital = "1";
inline constexpr std::string_view VillageClinic = "2";
inline constexpr std::string_view DrugDelivery = "3";
} // namespace role

inline bool isKnownRole(std::string_view r)
{
    return r == role::SchemeOffice || r == role::TownshipHospital || r == role::VillageClinic
           || r == role::DrugDelivery;
}

/// Figures of the latest fee query of either fee page; the prints read them.
struct QueryTotals {
    common::Money FeeTotal;
    common::Money CompensationTotal;
    long long VisitCount = 0;
    long long FamilyCount = 0;
    long long PersonCount = 0;
};

struct Session {
    // Set by the login.
    std::string InstitutionCode;
    std::string InstitutionName;
    std::string VillageCode;
    int InstitutionLevel = 0;
    std::string RoleType;
    std::string FamilyAllotment;

    // Loaded from the settings row at first show.
    std::string RequiredVersion;
    std::string CardMappingSwitch;
    std::string BannerAddress;
    std::string SidePanelAddress;
    /// Descrambled; empty when it could not be obtained.
    std::string RegionCode;
    /// The values above came from a settings row.
    bool SettingsLoaded = false;

    bool loggedIn() const { return !RoleType.empty(); }
};

} // namespace qlnb::shell
