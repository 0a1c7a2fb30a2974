// The four summary cards over the whole library.

import type { AuditCounts } from "../../audit/summary";
import {
  CARD_DESTINATION,
  CARD_FAILURES_TITLE,
  CARD_VERIFIED,
  CARD_WARNINGS,
  failuresSubtitle,
} from "../../audit/texts";
import { displayPath } from "../../format/paths";
import { NO_VALUE } from "../../audit/fields";

interface CardProps {
  id: string;
  title: string;
  value: string;
  subtitle: string;
  tone: "good" | "warn" | "bad" | "plain" | "path";
}

function Card({ id, title, value, subtitle, tone }: CardProps) {
  return (
    <div class={`audit-card audit-card--${tone}`} data-testid={`audit-card-${id}`}>
      <div class="audit-card__title">{title}</div>
      <div class="audit-card__value mono" data-testid={`audit-card-${id}-value`} title={value}>
        {value}
      </div>
      <div class="audit-card__subtitle">{subtitle}</div>
    </div>
  );
}

interface SummaryCardsProps {
  counts: AuditCounts;
  destinationDir: string;
}

export function SummaryCards({ counts, destinationDir }: SummaryCardsProps) {
  const destination = destinationDir.trim() === "" ? NO_VALUE : displayPath(destinationDir);
  return (
    <div class="audit-cards">
      <Card id="verified" tone="good" value={String(counts.verified)} {...CARD_VERIFIED} />
      <Card id="warnings" tone="warn" value={String(counts.warnings)} {...CARD_WARNINGS} />
      <Card
        id="failures"
        tone={counts.failed + counts.checkFailed > 0 ? "bad" : "plain"}
        title={CARD_FAILURES_TITLE}
        value={String(counts.failed + counts.cancelled + counts.checkFailed)}
        subtitle={failuresSubtitle(counts)}
      />
      <Card id="destination" tone="path" value={destination} {...CARD_DESTINATION} />
    </div>
  );
}
