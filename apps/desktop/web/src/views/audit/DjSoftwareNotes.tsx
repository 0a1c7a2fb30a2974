// What to do after importing the processed files into DJ software.

import { DJ_SOFTWARE_NOTES, NOTES_HEADING } from "../../audit/texts";

export function DjSoftwareNotes() {
  return (
    <section class="audit-section audit-notes" data-testid="audit-notes">
      <h2 class="audit-section__title">{NOTES_HEADING}</h2>
      <ul class="audit-notes__list">
        {DJ_SOFTWARE_NOTES.map(({ software, text }) => (
          <li key={software} class="audit-notes__item">
            <strong>{software}</strong> {text}
          </li>
        ))}
      </ul>
    </section>
  );
}
