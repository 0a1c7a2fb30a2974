// The filter pills above the outcome table; the chosen pill is view state.

import type { AuditFilter, FilterPill } from "../../audit/summary";

interface FilterPillsProps {
  pills: readonly FilterPill[];
  active: AuditFilter;
  onChange(filter: AuditFilter): void;
}

export function FilterPills({ pills, active, onChange }: FilterPillsProps) {
  return (
    <div class="audit-pills" role="group" aria-label="Filter tracks">
      {pills.map(({ filter, label }) => (
        <button
          type="button"
          key={filter}
          class="audit-pill"
          aria-pressed={filter === active}
          data-testid={`audit-filter-${filter}`}
          onClick={() => onChange(filter)}
        >
          {label}
        </button>
      ))}
    </div>
  );
}
