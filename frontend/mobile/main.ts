import '../styles/mobile.css';
import { mountPoint } from '../shared/mount';

// The phone page renders into this element.
mountPoint();
