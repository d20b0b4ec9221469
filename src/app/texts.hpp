/*
 * Holds the names, numbers and user texts that the setup step, the start-up wait and the shell
 * parts share, as inline constants that several sources can include. The setup and start-up code
 * formats the templates through fmt::runtime, so the compiler does not match placeholders with
 * arguments: their number and order must be kept in step with the callers, or formatting may throw
 * at run time.
 */
#pragma once
#include <cstdint>
#include <string_view>

// Every fixed value and text of the desktop program, in one place. Templates use fmt syntax.
namespace app {

inline constexpr std::string_view product_name = "Velmora";
inline constexpr std::string_view version = "1.7.2";
// Default of both SetupContext::port and WaitOptions::port. firewall_opened_text spells the number
// out and must be changed with it.
inline constexpr std::uint16_t server_port = 8848;
// The default data folder when drive D: exists (never on Linux).
inline constexpr std::string_view drive_d_root = "D:\\";
// Must stay on the drive of drive_d_root: default_data_dir checks that drive's letter before it
// creates this folder.
inline constexpr std::string_view drive_d_data_dir = "D:\\Velmora\\data";

inline constexpr std::string_view main_window_label = "main";
inline constexpr int main_window_width = 1280;
inline constexpr int main_window_height = 800;

inline constexpr std::string_view tray_id = "main-tray";
inline constexpr std::string_view tray_tooltip = "Velmora（后台运行中，其他电脑和手机仍可访问）";
inline constexpr std::string_view tray_item_show = "show";
inline constexpr std::string_view tray_item_show_text = "打开主界面";
inline constexpr std::string_view tray_item_quit = "quit";
inline constexpr std::string_view tray_item_quit_text = "退出系统";

// Files in the application-data folder.
inline constexpr std::string_view storage_config_file = "storage.json";
// Still in use: setup_hook reads the close-to-tray choice from it and passes its path to the
// server.
inline constexpr std::string_view legacy_settings_file = "settings.json";
inline constexpr std::string_view startup_status_file = "startup-status.txt";
inline constexpr std::string_view startup_error_file_name = "启动错误.txt";

// Setup step.
inline constexpr std::string_view custom_data_dir_error =
    "自定义数据目录「{}」无法访问：{}\r\n如果该位置在移动硬盘/U盘上，请先接入后再打开程序；\r\n"
    "或删除配置文件 {} 恢复默认数据位置（注意：默认位置是迁移前的旧数据）。";
// Takes the folder, then the text of the exception.
inline constexpr std::string_view data_dir_prepare_error =
    "数据文件夹「{}」无法准备，程序未启动：{}\r\n原数据文件夹和数据文件夹里的数据都未删除，解决后重新打开程序即可。";
inline constexpr std::string_view listen_log = "内置服务监听 {}:{} (单机模式={})";
inline constexpr std::string_view port_bind_error = "端口 {} 绑定失败（程序可能已在运行，或端口被其他软件占用）：{}";
inline constexpr std::string_view server_task_error = "内置服务运行出错: {}";

// Start-up wait.
inline constexpr std::string_view wait_request = "GET /api/system/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
// Takes whole seconds, worked out by wait_for_server from the number of tries.
inline constexpr std::string_view wait_progress_text =
    "正在启动内置服务（已等待 {} 秒）。\n"
    "首次升级到 1.5.5 时会重建拼音搜索索引，5 万+ 数据可能需要 10-20 秒。\n"
    "如果超过 1 分钟仍未启动完成，请查看启动错误文件「启动错误.txt」。";
// The 30 seconds here and in the log text are fixed words that follow from 600 tries with pauses
// of 50 ms; other defaults in WaitOptions would not change them.
inline constexpr std::string_view wait_timeout_text =
    "等待 30 秒内置服务仍未就绪 —— 可能 v28 索引重建仍在跑（数据量极大），或后端启动失败。窗口建议刷新；"
    "如果窗口仍无响应，请查看启动错误文件「启动错误.txt」或日志。";
inline constexpr std::string_view wait_timeout_log = "等待内置服务就绪超时（30 秒），窗口可能需要手动刷新";

// Start-up error file: the message, a blank line, the local time.
inline constexpr std::string_view startup_error_template = "{}\r\n\r\n时间：{}\r\n";
inline constexpr const char* startup_error_time_format = "%Y-%m-%d %H:%M:%S";

// The firewall command.
inline constexpr std::string_view open_firewall_command_name = "open_firewall";
inline constexpr std::string_view firewall_opened_text = "防火墙已放行 8848 端口";
inline constexpr std::string_view firewall_start_failed_text = "启动 PowerShell 失败: {}";
inline constexpr std::string_view firewall_refused_text = "用户取消了管理员授权，防火墙未修改";

}  // namespace app
