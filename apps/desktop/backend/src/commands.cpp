/*
 * Builds the registry that holds the backend's commands: groups of commands register themselves
 * into one object, which is returned only after two checks on it pass.
 */
#include "backend/commands.hpp"

#include "backend/analysis_command.hpp"
#include "backend/artwork.hpp"
#include "backend/command_contract.hpp"
#include "backend/desktop_services.hpp"
#include "backend/dj_software_commands.hpp"
#include "backend/job_control.hpp"
#include "backend/library_import.hpp"
#include "backend/library_session.hpp"
#include "backend/processing_commands.hpp"
#include "backend/waveform.hpp"

namespace lumetra::backend {

std::expected<CommandRegistry, std::string> build_command_registry() {
  CommandRegistry registry;
  register_job_control_commands(registry);
  register_processing_commands(registry);
  register_import_commands(registry);
  register_analysis_commands(registry);
  register_session_commands(registry);
  register_waveform_commands(registry);
  register_artwork_commands(registry);
  register_desktop_commands(registry);
  register_dj_software_commands(registry);
  // Both checks need the full set, so they run after the last registration. A failure in the first
  // returns its error and skips the second, and the caller then gets no registry at all.
  if (auto valid = registry.validate(); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto described = check_against_description(registry); !described) {
    return std::unexpected(std::move(described.error()));
  }
  return registry;
}

}  // namespace lumetra::backend
