// The params extension: the parameter list, values and texts, the flush, changes in both
// directions, and the rebuild of the list when the processor changes it.
#include "drainer_scope.hpp"
#include "plugin_wrapper.hpp"
#include "text_copy.hpp"
#include "trampoline.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

namespace brindlex::clap_juce {
namespace {

// Whether the whole text is one decimal number, as a host's entry field gives it.
bool is_number_text(const juce::String& text) {
  const std::string bytes = text.trim().toStdString();
  if (bytes.empty()) return false;
  const char* begin = bytes.data() + (bytes[0] == '+' ? 1 : 0);
  const char* end = bytes.data() + bytes.size();
  double parsed = 0;
  const auto [stop, error] = std::from_chars(begin, end, parsed);
  return error == std::errc{} && stop == end;
}

}  // namespace

const clap_plugin_params_t PluginWrapper::kParams{
    [](const clap_plugin_t* p) noexcept {
      return call(p, Thread::main, "params.count", 0u,
                  [](PluginWrapper& self) { return static_cast<uint32_t>(self.id_by_index_.size()); });
    },
    [](const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) noexcept {
      return call(p, Thread::main, "params.get_info", false,
                  [&](PluginWrapper& self) { return info != nullptr && self.param_info(index, *info); });
    },
    [](const clap_plugin_t* p, clap_id id, double* value) noexcept {
      return call(p, Thread::main, "params.get_value", false, [&](PluginWrapper& self) {
        const auto* parameter = self.parameter_for(id);
        if (value == nullptr || parameter == nullptr) return false;
        *value = parameter->getValue();
        return true;
      });
    },
    [](const clap_plugin_t* p, clap_id id, double value, char* text, uint32_t capacity) noexcept {
      return call(p, Thread::main, "params.value_to_text", false, [&](PluginWrapper& self) {
        return text != nullptr && capacity > 0 && self.param_text(id, value, text, capacity);
      });
    },
    [](const clap_plugin_t* p, clap_id id, const char* text, double* value) noexcept {
      return call(p, Thread::main, "params.text_to_value", false, [&](PluginWrapper& self) {
        return text != nullptr && value != nullptr && self.param_value_for_text(id, text, *value);
      });
    },
    [](const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) noexcept {
      // The audio thread's while the plugin is active, the main thread's otherwise.
      call(p, Thread::main_or_audio, "params.flush", [&](PluginWrapper& self) { self.params_flush(in, out); });
    },
};

bool PluginWrapper::offers_params() const {
  // A processor that can rebuild its list may gain parameters later.
  return !processor_->getParameters().isEmpty() || properties_ != nullptr;
}

// =============================================================================================
// the list
// =============================================================================================

// Message thread, while the host does not process.
void PluginWrapper::rebuild_parameter_map() {
  parameters_by_id_.clear();
  id_by_index_.clear();
  for (auto* parameter : processor_->getParameters()) {
    const clap_id id = clap_param_id(*parameter);
    // A hash collision or the reserved id would make two parameters one; the later one is hidden.
    const bool taken = id == CLAP_INVALID_ID ||
                       std::any_of(parameters_by_id_.begin(), parameters_by_id_.end(),
                                   [id](const auto& entry) { return entry.first == id; });
    if (taken) continue;
    parameters_by_id_.emplace_back(id, parameter);
    id_by_index_.push_back(id);
  }
  std::sort(parameters_by_id_.begin(), parameters_by_id_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  listeners_pending_ = std::make_unique<std::atomic<bool>[]>(parameters_by_id_.size());
  any_listener_pending_.store(false);
  // Before the host has read any list, it reads this one.
  if (known_to_host_ == nullptr) host_known_ids_ = id_by_index_;
  known_to_host_ = std::make_unique<std::atomic<bool>[]>(parameters_by_id_.size());
  for (size_t index = 0; index < parameters_by_id_.size(); ++index) {
    const clap_id id = parameters_by_id_[index].first;
    known_to_host_[index].store(std::find(host_known_ids_.begin(), host_known_ids_.end(), id) != host_known_ids_.end());
  }
}

void PluginWrapper::host_knows_the_list() {
  host_known_ids_ = id_by_index_;
  for (size_t index = 0; index < parameters_by_id_.size(); ++index) known_to_host_[index].store(true);
}

// real-time
int PluginWrapper::map_index_of(clap_id id) const {
  const auto found = std::lower_bound(parameters_by_id_.begin(), parameters_by_id_.end(), id,
                                      [](const auto& entry, clap_id wanted) { return entry.first < wanted; });
  return found != parameters_by_id_.end() && found->first == id ? static_cast<int>(found - parameters_by_id_.begin()) : -1;
}

juce::AudioProcessorParameter* PluginWrapper::parameter_for(clap_id id) const {
  const int index = map_index_of(id);
  return index >= 0 ? parameters_by_id_[static_cast<size_t>(index)].second : nullptr;
}

bool PluginWrapper::param_info(uint32_t index, clap_param_info_t& info) const {
  if (index >= id_by_index_.size()) return false;
  const clap_id id = id_by_index_[index];
  const auto* parameter = parameter_for(id);
  if (parameter == nullptr) return false;
  info = clap_param_info_t{};
  info.id = id;
  info.flags = 0;
  if (parameter->isAutomatable()) info.flags |= CLAP_PARAM_IS_AUTOMATABLE;
  const int steps = parameter->getNumSteps();
  if (parameter->isDiscrete() && steps > 1 && steps < 0x7fffffff) info.flags |= CLAP_PARAM_IS_STEPPED;
  if (parameter->isBoolean()) info.flags |= CLAP_PARAM_IS_STEPPED;
  info.cookie = nullptr;
  copy_text(info.name, sizeof info.name, parameter->getName(CLAP_NAME_SIZE - 1));
  info.module[0] = '\0';
  info.min_value = 0.0;
  info.max_value = 1.0;
  info.default_value = parameter->getDefaultValue();
  return true;
}

bool PluginWrapper::param_text(clap_id id, double value, char* text, uint32_t capacity) const {
  const auto* parameter = parameter_for(id);
  if (parameter == nullptr) return false;
  juce::String shown = parameter->getText(static_cast<float>(std::clamp(value, 0.0, 1.0)), 256);
  if (const auto label = parameter->getLabel(); label.isNotEmpty()) shown << " " << label;
  copy_text(text, capacity, shown);
  return true;
}

// A text is read when it is a number (with or without the label), or when it is the parameter's
// own text for the value it reads as (a choice's name, "On"); anything else is refused rather than
// taken as the default JUCE falls back to.
bool PluginWrapper::param_value_for_text(clap_id id, const char* text, double& value) const {
  const auto* parameter = parameter_for(id);
  if (parameter == nullptr) return false;
  juce::String entered = juce::String::fromUTF8(text).trim();
  if (const auto label = parameter->getLabel(); label.isNotEmpty() && entered.endsWith(label)) {
    entered = entered.dropLastCharacters(label.length()).trim();
  }
  if (entered.isEmpty()) return false;
  const float read = parameter->getValueForText(entered);
  if (!is_number_text(entered) && !parameter->getText(read, 256).trim().equalsIgnoreCase(entered)) return false;
  value = std::clamp(static_cast<double>(read), 0.0, 1.0);
  return true;
}

void PluginWrapper::params_flush(const clap_input_events_t* in, const clap_output_events_t* out) {
  const DrainerScope scope(drainer_thread_);
  // A flush on the audio thread while the main thread rebuilds the map is dropped.
  std::optional<MapGate::Hold> hold;
  if (!on_main_thread()) hold.emplace(map_gate_);
  if (hold.has_value() && !hold->open()) return;
  // Only JUCE's message thread may tell the listeners at once; the audio thread leaves it to it.
  const bool on_message_thread = !processing_.load() && on_main_thread() && loop_->mode() == MessageLoop::Mode::kHostDriven;
  apply_host_events(in, nullptr, on_message_thread);
  if (properties_ != nullptr) properties_->flushParameters(in, out);
  if (out != nullptr) {
    outgoing_flush_asked_.store(false, std::memory_order_release);
    outgoing_.drain(*out);
  }
}

// JUCE's message thread.
void PluginWrapper::deliver_host_changes() {
  any_listener_pending_.store(false, std::memory_order_release);
  const auto here = std::this_thread::get_id();
  for (size_t index = 0; index < parameters_by_id_.size(); ++index) {
    if (!listeners_pending_[index].exchange(false, std::memory_order_acq_rel)) continue;
    auto* parameter = parameters_by_id_[index].second;
    echo_index_.store(parameter->getParameterIndex());
    echo_thread_.store(here);
    if (properties_ != nullptr) {
      properties_->relayedIndex.store(parameter->getParameterIndex(), std::memory_order_release);
      properties_->relayingThread.store(here, std::memory_order_release);
    }
    parameter->sendValueChangedMessageToListeners(parameter->getValue());
    if (properties_ != nullptr) {
      properties_->relayingThread.store(std::thread::id{}, std::memory_order_release);
      properties_->relayedIndex.store(-1, std::memory_order_release);
    }
    echo_thread_.store(std::thread::id{});
    echo_index_.store(-1);
  }
}

// =============================================================================================
// changes the processor makes
// =============================================================================================

void PluginWrapper::push_outgoing(clap_id id, double value, uint16_t type) {
  if (loading_state_.load()) return;
  if (const int index = map_index_of(id); index < 0 || !known_to_host_[static_cast<size_t>(index)].load()) return;
  if (drainer_thread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    static_cast<void>(outgoing_.push_from_drainer(id, type, value));  // full: the host stopped taking them
    return;
  }
  static_cast<void>(outgoing_.push_from_elsewhere(id, type, value));
  // Made outside the host's process and flush, the change reaches the host with the next of either,
  // which a host at rest makes only when asked: once, until one comes.
  if (host_params_ != nullptr && !outgoing_flush_asked_.exchange(true, std::memory_order_acq_rel)) {
    host_params_->request_flush(host_);
  }
}

// real-time
void OutgoingEvents::drain(const clap_output_events_t& out) noexcept {
  for (;;) {
    const Event* mine = drainer_ring_.front();
    const Event* other = other_ring_.front();
    const bool from_drainer = mine != nullptr && (other == nullptr || mine->order < other->order);
    const Event* item = from_drainer ? mine : other;
    if (item == nullptr) return;
    bool pushed = false;
    if (item->type == CLAP_EVENT_PARAM_VALUE) {
      clap_event_param_value_t event{};
      event.header = {sizeof(event), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
      event.param_id = item->id;
      event.note_id = -1;
      event.port_index = -1;
      event.channel = -1;
      event.key = -1;
      event.value = item->value;
      pushed = out.try_push(&out, &event.header);
    } else {
      clap_event_param_gesture_t event{};
      event.header = {sizeof(event), 0, CLAP_CORE_EVENT_SPACE_ID, item->type, 0};
      event.param_id = item->id;
      pushed = out.try_push(&out, &event.header);
    }
    if (!pushed) return;
    (from_drainer ? drainer_ring_ : other_ring_).pop();
  }
}

void PluginWrapper::audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) {
  if (echo_index_.load() == index && echo_thread_.load() == std::this_thread::get_id()) return;
  const auto& parameters = processor_->getParameters();
  if (index < 0 || index >= parameters.size()) return;
  push_outgoing(clap_param_id(*parameters[index]), value, CLAP_EVENT_PARAM_VALUE);
}

void PluginWrapper::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) {
  const auto& parameters = processor_->getParameters();
  if (index < 0 || index >= parameters.size()) return;
  push_outgoing(clap_param_id(*parameters[index]), 0, CLAP_EVENT_PARAM_GESTURE_BEGIN);
}

void PluginWrapper::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) {
  const auto& parameters = processor_->getParameters();
  if (index < 0 || index >= parameters.size()) return;
  push_outgoing(clap_param_id(*parameters[index]), 0, CLAP_EVENT_PARAM_GESTURE_END);
}

void PluginWrapper::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) {
  if (details.parameterInfoChanged) parameter_info_changed_.store(true);
  if (details.latencyChanged) latency_changed_.store(true);
  // Also during a state load: the processor names only what the load changed that must be saved
  // (a copy's fresh identity), and the host hears of it as an edit once the load is over.
  if (details.nonParameterStateChanged) state_dirty_.store(true);
  // A state being loaded asks the host once, when the load is over (load_state).
  if (loading_state_.load()) return;
  // Told from the main-thread callback, whichever thread this is: on the main thread it is always
  // inside one of the host's calls (a timer, a state load, a flush).
  ask_for_callback();
}

// =============================================================================================
// rebuilding the list
// =============================================================================================

// Main thread. The processor rebuilds on JUCE's message thread, with its own blocks held off
// meanwhile, and the wrapper's map with the gate closed; the host hears of it from the main-thread
// callback.
void PluginWrapper::run_parameter_refresh() {
  if (properties_ == nullptr || !properties_->hasPendingParameterRefresh()) return;
  const std::vector<clap_id> before = id_by_index_;
  loop_->run_on_message_thread([&] {
    deliver_host_changes();
    map_gate_.closed_for([&] {
      processor_->refreshParameterList();
      rebuild_parameter_map();
    });
  });
  if (host_params_ == nullptr) return;
  for (const clap_id id : before) {
    if (parameter_for(id) == nullptr) notices_.clear(id);
  }
  notices_.rescan(CLAP_PARAM_RESCAN_ALL);
  ask_for_callback();
}

void PluginWrapper::poll_parameter_refresh() {
  if (destroying_ || properties_ == nullptr || !properties_->hasPendingParameterRefresh()) return;
  if (!active_ || restart_withheld_) {
    run_parameter_refresh();
  } else if (!restart_requested_) {
    restart_requested_ = true;
    notices_.restart();
    ask_for_callback();
  }
}

void PluginWrapper::raise_parameter_info_changed() {
  if (destroying_) return;
  if (properties_ != nullptr && properties_->hasPendingParameterRefresh()) {
    poll_parameter_refresh();
  } else if (host_params_ != nullptr) {
    notices_.rescan(CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO);
  }
}

}  // namespace brindlex::clap_juce
