// What the core (kelvon) and a window process (kelvo-window started with
// --window-process=<fd>, window_process.h) say to each other over their socket pair,
// as FrameChannel frames (frame_channel.h). Every frame is an object with "t", its
// kind. Payloads of events and answers travel as JSON text in strings, unparsed.
//
// Only the spawned child holds the other end of the pair (it is a socketpair handed
// over at spawn, not a path anyone can connect to), so nothing but that child can
// speak on it and no peer check is made beyond that.
//
// core -> window
//   open      {window: {label, title, width, height, min_width, min_height, menu_bar,
//              command_channel, handed_back_schemes: [scheme],
//              shortcuts: [{accelerator, item_id}]}, page, menus, visible,
//              asset_override_dir, window_state_folder}   first, once
//   dialog    {kind: confirm | about, options}   first, once, instead of open: a
//              process for that dialog alone, with no window; a question is answered
//              by "confirmed" (no id) and the core then closes its end; the About box
//              ends the process when it is closed
//   answer    {id, ok, json}           the answer of a page call
//   event     {event, payload, target?}  to the window's page (target: a label)
//   show | focus | unminimize | end    end: destroy the window and end the process
//                                      (focus: the About box of a dialog process too)
//   title     {value}
//   eval      {script}
//   menus     {menus}                  the menu bar, replaced
//   snapshot  {id}                     a picture of the page, answered by "picture"
//   confirm   {id, options}            an ok/cancel question, answered by "confirmed"
//   about     {options}                the About box (its picture as Base64)
// window -> core
//   call      {id, name, args?, label} a page call (args absent for a bytes payload)
//   emit      {event, payload, target?} an event the page emitted
//   window    {kind: close_requested | focused | moved | resized}
//   menu      {id}                     a menu bar item or shortcut was chosen
//   view      {uri}                    the address the page is at (its #fragment too)
//   restart   {}                       the page asked the program to start again
//   navigate  {uri}                    a navigation to a handed-back scheme, not loaded
//   picture   {id, ok, png_base64 | error}
//   confirmed {id, value}
// A frame of a kind the receiver does not know is ignored; one that cannot be read
// (frame_channel.h) ends the window process: the core logs it and closes its end,
// the window process logs it and exits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/menu_model.h"
#include "shell/desktop/about_box.h"
#include "shell/desktop/dialogs.h"

namespace kelvo::desktop {

// The internal command-line flag of a window process: "--window-process=<fd>".
inline constexpr std::string_view kWindowProcessFlag = "--window-process=";

nlohmann::json menus_to_json(const std::vector<MenuItem>& menus);
// Error: "invalid_input" for anything but a list of menu items as menus_to_json writes.
Result<std::vector<MenuItem>> menus_from_json(const nlohmann::json& menus);

// True when the scheme of `uri` (before its first ':', any letter case) is one of
// `schemes` (WindowConfig::handed_back_schemes; a trailing ':' allowed).
bool has_handed_back_scheme(std::string_view uri, const std::vector<std::string>& schemes);

// A question's options and the About box's, as the frames carry them (members missing
// or of another type read as empty).
nlohmann::json message_options_to_json(const MessageDialogOptions& options);
MessageDialogOptions message_options_from_json(const nlohmann::json& options);
nlohmann::json about_options_to_json(const AboutBoxOptions& options);
AboutBoxOptions about_options_from_json(const nlohmann::json& options);

}  // namespace kelvo::desktop
