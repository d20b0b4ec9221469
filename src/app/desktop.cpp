#include "app/desktop.hpp"

#include "app/texts.hpp"
#include "common/format.hpp"
#include "platform/firewall.hpp"
#include "server/core/state.hpp"

namespace app {

void show_main_window(platform::Shell& shell) {
    platform::Window* w = shell.get_window(main_window_label);
    if (w == nullptr) return;
    w->show();
    w->unminimise();
    w->set_focus();
}

void window_close_to_tray(platform::Window& window, platform::WindowEvent& event) {
    if (event.kind() != platform::WindowEventKind::CloseRequested) return;
    if (!close_to_tray_flag.load(std::memory_order_relaxed)) return;
    event.prevent_close();
    window.hide();
}

platform::TrayConfig main_tray_config() {
    platform::TrayConfig c;
    c.id = std::string(tray_id);
    c.tooltip = std::string(tray_tooltip);
    c.menu = {{std::string(tray_item_show), std::string(tray_item_show_text), true},
              {std::string(tray_item_quit), std::string(tray_item_quit_text), true}};
    c.menu_on_left_click = false;
    c.on_menu_event = [](platform::Shell& shell, const std::string& id) {
        if (id == tray_item_show) show_main_window(shell);
        else if (id == tray_item_quit) shell.exit(0);
    };
    c.on_icon_event = [](platform::Shell& shell, const platform::TrayIconEvent& e) {
        if (e.kind == platform::TrayIconEvent::Kind::Click && e.button == platform::MouseButton::Left &&
            e.button_state == platform::MouseButtonState::Up)
            show_main_window(shell);
    };
    return c;
}

CommandReply open_firewall() {
    platform::FirewallResult r = platform::firewall().allow_tcp_port(server_port);
    switch (r.reply_kind()) {
        case platform::FirewallReplyKind::Success:
            // Where no host firewall is active nothing was added: say so instead of claiming a rule.
            if (r.outcome == platform::FirewallOutcome::NoRuleNeeded)
                return {true, platform::firewall_no_rule_needed_text(server_port)};
            return {true, std::string(firewall_opened_text)};
        case platform::FirewallReplyKind::StartError:
            return {false, fmt::format(fmt::runtime(firewall_start_failed_text), r.detail)};
        case platform::FirewallReplyKind::Refusal:
            break;
    }
    return {false, std::string(firewall_refused_text)};
}

std::optional<CommandReply> invoke_command(std::string_view name) {
    if (name == open_firewall_command_name) return open_firewall();
    return std::nullopt;
}

}  // namespace app
