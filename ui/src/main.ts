import { mount } from 'svelte';
import AppRoot from './components/AppRoot.svelte';
// The theme follows the components' own rules in the one style sheet.
import './app.css';

const target = document.getElementById('app');
if (!target) throw new Error('the page has no element "app" to mount into');
mount(AppRoot, { target });
