// Desktop notifications: the page's permission, and the notification plug-in
// that shows them through the desktop's notification service.
import { callCommand } from './bridge';

function pagePermission(): NotificationPermission | null {
  return typeof Notification === 'undefined' ? null : Notification.permission;
}

export async function notificationAllowed(): Promise<boolean> {
  const page = pagePermission();
  if (page === null || page === 'default') {
    try {
      return (await callCommand<boolean>('plugin:notification|is_permission_granted')) === true;
    } catch {
      return false;
    }
  }
  return page === 'granted';
}

export async function requestNotification(): Promise<string> {
  if (typeof Notification === 'undefined') return 'denied';
  try {
    return await Notification.requestPermission();
  } catch {
    return 'denied';
  }
}

export function showNotification(titleOrOptions: string | { title: string; body?: string }) {
  const options = typeof titleOrOptions === 'string' ? { title: titleOrOptions } : titleOrOptions;
  callCommand('plugin:notification|notify', options).catch(() => {});
}
