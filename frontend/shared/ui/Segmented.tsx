// A row of mutually exclusive choices drawn as one segmented control (a radio group of buttons).

export function Segmented<T extends string>({ label, options, value, onPick, disabled = false }: { label: string; options: readonly { value: T; label: string }[]; value: T; onPick(value: T): void; disabled?: boolean }) {
  return (
    <div className="mac-segmented" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          className={option.value === value ? 'mac-segmented__option is-selected' : 'mac-segmented__option'}
          disabled={disabled}
          onClick={() => option.value !== value && onPick(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}
