#pragma once
// The setup window's state: the edit texts of the VBAN settings.

#include <string>

namespace ui {

struct SetupState {
    std::string vban_ips_text;
    std::string vban_port_text = "6980";
    std::string vban_name_text = "Kavri";
};

}  // namespace ui
