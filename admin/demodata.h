#pragma once
// Fixed material of the demo county: townships and villages, names of
// people, and the catalogue of drugs and items with their pinyin initials.

#include <string_view>
#include <vector>

namespace vvadmin::demodata {

struct Village {
    std::string_view name, py;
    std::string_view surname; ///< the village's most common surname, empty for none
};

struct Township {
    std::string_view name, py;
    std::vector<Village> villages;
};

struct PackSize {
    std::string_view gg;  ///< strength and pack size, empty for none
    double limit;         ///< highest unit price allowed
};

enum class ItemKind { Western, Patent, Herb, Service };

struct CatalogueEntry {
    ItemKind kind;
    std::string_view name, py, form, unit;
    std::vector<PackSize> sizes;
    bool villageClinics;  ///< village clinics may dispense it
};

const std::vector<Township> &townships();
const std::vector<CatalogueEntry> &catalogue();
const std::vector<std::string_view> &surnames();
/// Given-name characters: of older and of younger people, by sex.
const std::vector<std::string_view> &givenNames(bool male, bool young);

} // namespace vvadmin::demodata
