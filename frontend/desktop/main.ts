import '../styles/desktop.css';
import { mountPoint } from '../shared/mount';

// The shell renders into this element; until it does, the static splash of index.html stays up.
mountPoint();
