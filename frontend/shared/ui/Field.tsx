// Form rows: a label over a control, and the same around the system's own select.

import { useId, type CSSProperties, type ReactNode } from 'react';
import { chosenValue, optionText, selectOptions, sxToStyle, type SelectOption } from './fieldStyle';

export interface FieldProps {
  label?: ReactNode;
  htmlFor?: string;
  fullWidth?: boolean;
  className?: string;
  style?: CSSProperties;
  children?: ReactNode;
}

export function Field({ label, htmlFor, fullWidth = false, className, style, children }: FieldProps) {
  const classes = ['field', fullWidth && 'field--full', className].filter(Boolean).join(' ');
  return (
    <div className={classes} style={style}>
      {label != null && (
        <label className="field__label" htmlFor={htmlFor}>
          {label}
        </label>
      )}
      {children}
    </div>
  );
}

export interface SelectFieldProps {
  label?: ReactNode;
  value?: unknown;
  onChange?: (value: unknown) => void;
  options?: readonly (string | SelectOption)[];
  placeholder?: string;
  fullWidth?: boolean;
  disabled?: boolean;
  sx?: unknown;
  className?: string;
  style?: CSSProperties;
}

export function SelectField({
  label,
  value,
  onChange,
  options,
  placeholder,
  fullWidth = false,
  disabled = false,
  sx,
  className,
  style,
}: SelectFieldProps) {
  const id = useId();
  const choices = selectOptions(options);
  return (
    <Field label={label} htmlFor={id} fullWidth={fullWidth} className={className} style={{ ...sxToStyle(sx), ...style }}>
      <select
        id={id}
        className="field__control field__control--select"
        value={optionText(value)}
        disabled={disabled}
        onChange={(event) => onChange?.(chosenValue(choices, event.target.value))}
      >
        {placeholder !== undefined && <option value="">{placeholder}</option>}
        {choices.map((option) => (
          <option key={optionText(option.value)} value={optionText(option.value)}>
            {option.label}
          </option>
        ))}
      </select>
    </Field>
  );
}
